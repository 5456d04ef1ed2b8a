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

// Room for any text from a datagram that a line shows, each byte written as \xHH at worst: a
// path joined from the root and a requested name, and then some.
constexpr std::size_t shownTextCapacity = 4 * 576 + 1;

// Text from outside as a line shows it: a requested name, a mode, an ERROR's message, a path
// joined from a name. Every control byte (0x00-0x1f, 0x7f) is written as \xHH, and inside a
// quoted field the quote too, so that no datagram can write a line of its own, forge the start
// of one or a key=value pair of a summary, or drive an operator's terminal. Text with none of
// them is shown as it is, without a copy; escaped text longer than the room ends in "...".
struct ShownText {
    const char* raw;
    bool isEscaped;
    char escaped[shownTextCapacity];

    [[nodiscard]] const char* text() const { return isEscaped ? escaped : raw; }
};

[[nodiscard]] inline bool needsEscape(unsigned char byte, char quote) {
    return byte < 0x20 || byte == 0x7f ||
           (quote != '\0' && byte == static_cast<unsigned char>(quote));
}

// `raw` as a line shows it; `quote` is the quote of the field it stands in, if any.
[[nodiscard]] inline ShownText shownText(const char* raw, char quote = '\0') {
    ShownText shown;
    shown.raw = raw;
    shown.isEscaped = false;
    const char* c = raw;
    while (*c != '\0' && !needsEscape(static_cast<unsigned char>(*c), quote)) {
        ++c;
    }
    if (*c == '\0') {
        return shown;
    }
    shown.isEscaped = true;
    constexpr std::size_t room = shownTextCapacity - 4; // for "..." and the zero
    std::size_t used = 0;
    for (c = raw; *c != '\0' && used + 4 <= room; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (needsEscape(byte, quote)) {
            std::snprintf(shown.escaped + used, 5, "\\x%02x", byte);
            used += 4;
        } else {
            shown.escaped[used++] = *c;
        }
    }
    std::snprintf(shown.escaped + used, shownTextCapacity - used, "%s", *c != '\0' ? "..." : "");
    return shown;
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
