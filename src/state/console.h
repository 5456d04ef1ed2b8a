// Console lines. Every line is one formatted print on standard output. While several clients
// are served, the lines of different transfers interleave, so every line about one client
// starts with that client's address and port; CLIENT_LINE and VERBOSE_LINE put it there, and
// "-v" alone decides whether a trace line appears.
#pragma once

#include "platform/socket.h"
#include "state/config.h"

#include <cstdio>

namespace sorvel {

// The client that the lines printed from now on are about. With one client at a time, or
// with none set, the lines carry no prefix.
void setLineClient(const Ipv4Address& client);
void clearLineClient();

// "[192.0.2.7:2070] " for the client set, or "". Formatted only when a line needs it, so the
// per-datagram path pays nothing for it while nothing is printed.
[[nodiscard]] const char* linePrefix();

} // namespace sorvel

// A line about the client set with setLineClient, printed always.
#define CLIENT_LINE(format, ...)                                                                   \
    std::printf("%s" format, ::sorvel::linePrefix() __VA_OPT__(, ) __VA_ARGS__)

// A trace line about that client, printed only with "-v". A macro, so that its arguments (an
// address turned into dotted-decimal text, say) cost nothing on the per-datagram path while
// the trace is off.
#define VERBOSE_LINE(format, ...)                                                                  \
    do {                                                                                           \
        if (::sorvel::serverConfig.verbose) {                                                      \
            CLIENT_LINE(format __VA_OPT__(, ) __VA_ARGS__);                                        \
        }                                                                                          \
    } while (false)
