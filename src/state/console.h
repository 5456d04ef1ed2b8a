// Console lines. Every line is one formatted print into the console's buffer, which goes out
// to standard output as fast as its reader takes it (platform/console_output.h). While
// several clients are served, the lines of different transfers interleave, so every line
// about one client starts with that client's address and port; CLIENT_LINE and VERBOSE_LINE
// put it there, from the LineClient they are given, and "-v" alone decides whether a trace
// line appears.
#pragma once

#include "platform/address.h"
#include "platform/console_output.h"
#include "state/config.h"

#include <cstddef>
#include <cstdio>

namespace sorvel {

// "[" address ":" port "] " and the terminating zero.
constexpr std::size_t linePrefixCapacity = addressWithPortCapacity + 3;

// The client a line is about, with the two texts lines show of it: its address alone, for
// the trace's "%15s" columns, and the "[address:port] " prefix while several clients are
// served. Formatted the first time a line needs them, so the per-datagram path pays nothing
// for them while nothing is printed.
struct LineClient {
    const PeerAddress* address; // nullptr: a line about no client in particular
    bool prefixed;              // whether its lines start with the prefix
    mutable bool formatted;
    mutable char addressText[addressTextCapacity];
    mutable char prefix[linePrefixCapacity];
};

// The lines about the sender of that address, with the client's prefix where several clients
// are served; the address must outlive the LineClient.
[[nodiscard]] inline LineClient lineClientOf(const PeerAddress& address, bool prefixed) {
    LineClient client{};
    client.address = &address;
    client.prefixed = prefixed;
    return client;
}

inline void formatClientTexts(const LineClient& client) {
    if (client.formatted) {
        return;
    }
    formatAddress(*client.address, client.addressText, sizeof client.addressText);
    std::snprintf(client.prefix, sizeof client.prefix, "[%s] ", peerText(*client.address).text);
    client.formatted = true;
}

// The client's address, as the trace's columns show it.
[[nodiscard]] inline const char* addressTextOf(const LineClient& client) {
    if (client.address == nullptr) {
        return "";
    }
    formatClientTexts(client);
    return client.addressText;
}

// "[192.0.2.7:2070] " for the client, or "" with one client at a time or no client.
[[nodiscard]] inline const char* linePrefix(const LineClient& client) {
    if (client.address == nullptr || !client.prefixed) {
        return "";
    }
    formatClientTexts(client);
    return client.prefix;
}

// Whether the trace of "-v" is printed.
[[nodiscard]] inline bool traceLinesOn() {
    return serverConfig.verbose;
}

} // namespace sorvel

// A line about no client in particular, printed always.
#define CONSOLE_LINE(format, ...)                                                                  \
    ::sorvel::consolePrintf(::sorvel::ConsoleStream::Out, format __VA_OPT__(, ) __VA_ARGS__)

// A line about `client`, printed always.
#define CLIENT_LINE(client, format, ...)                                                           \
    CONSOLE_LINE("%s" format, ::sorvel::linePrefix(client) __VA_OPT__(, ) __VA_ARGS__)

// A trace line about `client`, printed only with "-v". A macro, so that its arguments (an
// address turned into text, say) cost nothing on the per-datagram path while the trace is off.
#define VERBOSE_LINE(client, format, ...)                                                          \
    do {                                                                                           \
        if (::sorvel::traceLinesOn()) {                                                            \
            CLIENT_LINE(client, format __VA_OPT__(, ) __VA_ARGS__);                                \
        }                                                                                          \
    } while (false)
