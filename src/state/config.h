// The process-wide settings: filled from the command line at start-up, read-only after. A
// state-layer record, so the protocol and the receive loop above can read it.
#pragma once

#include "platform/address.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// The longest path the server opens: 259 characters and the terminating zero. The root
// directory must fit it, and so must a root joined to a requested name.
constexpr std::size_t pathCapacity = 260;
constexpr std::size_t rootDirCapacity = pathCapacity;
constexpr std::int32_t defaultRetransmitTimeoutMs = 3000;
// A reply's transmissions: the first and the server's own resends of it by timeout, so that a
// client gone silent holds its entry four timeouts after its last datagram; and in all, when
// the client asks for the resends (a repeat of what drew the reply), so that a client on a lossy
// link that is still asking is answered for as long as it asks, within that bound.
constexpr std::uint32_t defaultMaxTransmits = 4;
constexpr std::uint32_t maxTransmitsAsked = 8;
// The largest whole number of seconds whose milliseconds fit a signed 32-bit count.
constexpr std::int32_t maxRetransmitTimeoutMs = 2147483000;
// How many transfers may run at once: one client at a time unless "-clients" asks for more.
constexpr std::uint32_t defaultClients = 1;
constexpr std::uint32_t maxClients = 256;
constexpr std::uint32_t defaultWorkers = 1;
constexpr std::uint32_t maxWorkers = 64;
// The block sizes RFC 2348 allows: those a request's blksize is granted, and those
// "-maxblksize" may set as the ceiling.
constexpr std::int32_t minBlockSize = 8;
constexpr std::int32_t maxBlockSize = 65464;
// Room for a "-do" switch for each option the protocol's table holds.
constexpr std::size_t maxOptionRows = 8;
// The most networks "-allow" names.
constexpr std::size_t maxAllowedNetworks = 64;

// "-client-root": whose directory below the root a client's names are looked up in first.
enum class ClientRoot : std::uint8_t {
    None,        // the root alone
    Address,     // "ip": the client's address as the console shows it
    LinkAddress, // "mac": its link-layer address, from the kernel's neighbour table
};

struct ServerConfig {
    bool verbose;
    // "-do <name>": the option of that row of the protocol's table is never acknowledged.
    bool optionDisabled[maxOptionRows];
    char rootDir[rootDirCapacity];
    std::int32_t retransmitTimeoutMs;
    std::uint32_t maxTransmits; // by the server's own timer, the first included
    std::uint32_t clients;
    // "-listen": the one address the socket is bound to, with port 0; unset, IPv6's wildcard
    // taking IPv4 too, or IPv4's where the system has no IPv6.
    bool listenGiven;
    PeerAddress listenAddress;
    // "-port", in network byte order; 0 takes the services database's.
    std::uint16_t portNetworkOrder;
    // "-maxblksize": the largest block size granted, 0 for no ceiling.
    std::uint32_t blockSizeCeiling;
    // "-windows-names": backslashes become slashes and capitals small letters before a
    // requested name is looked up.
    bool windowsNames;
    // "-summary": one line at the end of every transfer.
    bool summary;
    // "-workers": threads serving side by side, each with its own socket on the same address
    // and port; -clients bounds them together.
    std::uint32_t workers;
    ClientRoot clientRoot;
    // "-map": the rule file names are run through, or "" for none.
    char mapFile[pathCapacity];
    // "-allow": the networks whose clients are served; every client while there is none.
    Network allowed[maxAllowedNetworks];
    std::uint32_t allowedCount;
};

extern ServerConfig serverConfig;

void setDefaultConfig(ServerConfig& config);

enum class OptionScan {
    Ok,
    UsageError,
    RootTooLong,
};

// Turns off the option a "-do" names; false when there is no option of that name. The
// options are the protocol's: the scan is given their switch.
using OptionSwitch = bool (*)(const char* name, ServerConfig& config);

// Reads argv[1..argc-1] into config, left to right; the last value of an option wins.
[[nodiscard]] OptionScan scanOptions(int argc, const char* const* argv, ServerConfig& config,
                                     OptionSwitch disableOption);

// Seconds as "-rtimeout" reads them (leading blanks, a sign, digits up to the first other
// character), in milliseconds: at least 1000, at most maxRetransmitTimeoutMs.
[[nodiscard]] std::int32_t parseRetransmitTimeout(const char* text);

} // namespace sorvel
