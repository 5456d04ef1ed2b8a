// What the rules of every transfer read besides the transfer itself, handed down from
// start-up to each worker: the settings, the one fact of the mode (one client at a time, or
// many), and the route probe that only the one-client takeover looks through. Nothing below
// the server layer reads the process-wide settings.
#pragma once

#include "platform/socket.h"
#include "state/config.h"

namespace sorvel {

struct ServeContext {
    const ServerConfig* settings;
    // "-clients 1": a stranger's request takes the one transfer over, and no line names its
    // client. Decided from -clients alone, so a worker whose share is one entry still follows
    // the rules of many clients.
    bool oneClientAtATime;
    Socket routeProbe; // invalidSocket: every address counts as reachable
};

[[nodiscard]] inline ServeContext makeServeContext(const ServerConfig& settings,
                                                   Socket routeProbe = invalidSocket) {
    return ServeContext{&settings, settings.clients == 1, routeProbe};
}

} // namespace sorvel
