// What the rules of every transfer read besides the transfer itself, handed down from
// start-up to each worker: the settings, the one fact of the mode (one client at a time, or
// many), the count of transfers under way that every worker shares, the route probe that only
// the one-client takeover looks through, and what a request's name goes through on its way to
// the open: the rules of -map with the worker's own space to match in, and the worker's own
// socket on the neighbour table for -client-root mac. Nothing below the server layer reads the
// process-wide settings.
#pragma once

#include "platform/socket.h"
#include "state/config.h"

#include <atomic>
#include <cstdint>

namespace sorvel {

// How many transfers the whole server has under way, against -clients: one count that every
// worker shares, whichever worker the kernel's hash gives a client. It is taken when a
// transfer starts and given back when the transfer ends or, with several workers, as soon as
// its last block has gone out: a client's final ACK and its next request come from different
// ports and often reach different workers. Two atomic operations a transfer, none a datagram.
struct ClientLimit {
    std::atomic<std::uint32_t> underWay;
    std::uint32_t most;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct MatchSpace; // platform/match_space.h
struct NameRules;  // protocol/name_rules.h

struct ServeContext {
    const ServerConfig* settings;
    // "-clients 1": a stranger's request takes the one transfer over, and no line names its
    // client. Decided from -clients alone, whatever the workers.
    bool oneClientAtATime;
    // With several workers a transfer gives its place back once its last block has gone out;
    // with one, its place and its entry are one, given back together when it ends.
    bool placeGivenBackAtLastBlock;
    ClientLimit* limit;
    Socket routeProbe;          // invalidSocket: every address counts as reachable
    const NameRules* nameRules; // nullptr: names are looked up as sent
    MatchSpace* matchSpace;     // the worker's, with nameRules
    Socket neighbourTable;      // the worker's, with -client-root mac
};

// The context of `workers` workers sharing `limit`, whose most it sets from -clients.
[[nodiscard]] inline ServeContext makeServeContext(const ServerConfig& settings, ClientLimit& limit,
                                                   std::uint32_t workers = 1) {
    limit.most = settings.clients;
    return ServeContext{&settings, settings.clients == 1, workers > 1,
                        &limit,    invalidSocket,         nullptr,
                        nullptr,   invalidSocket};
}

} // namespace sorvel
