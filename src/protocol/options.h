// The options this server acknowledges, as one table in the order the OACK carries them:
// each row is an option's name, the "-do" switch that turns it off, how a request's value is
// read, what is granted for it, and what granting it does to the transfer.
#pragma once

#include "protocol/packet.h"
#include "state/config.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// A request's options hold at most this many blocks in a window, and one window's DATA
// datagrams fit one UDP datagram's largest payload, so the whole window can be sent as one.
constexpr std::uint16_t maxWindowSize = 32;
constexpr std::size_t maxWindowBytes = 65507;
constexpr std::int64_t notGranted = -1;

// The rows of the table, in the order the OACK carries the options.
constexpr std::size_t tsizeRow = 0;
constexpr std::size_t blksizeRow = 1;
constexpr std::size_t windowsizeRow = 2;
constexpr std::size_t optionCount = 3;

// What is granted to one request, by row of the table; notGranted for an option left out.
struct Grants {
    std::int64_t values[optionCount];
};

struct OptionRule {
    const char* name;             // compared with the letters A-Z folded
    bool ServerConfig::*disabled; // set by "-do <name>"
    // Records the request's value in the decoded packet.
    void (*record)(const char* value, DecodedPacket& packet);
    // What is granted, from what was asked and what the rows before granted; notGranted
    // when the option is not acknowledged.
    std::int64_t (*grant)(const DecodedPacket& packet, const Grants& earlier,
                          std::int64_t fileSize);
    // Takes the granted value into the transfer and prints the option's trace lines, the
    // last of them the OACK's.
    void (*apply)(Connection& conn, std::int64_t value);
};

extern const OptionRule optionRules[optionCount];

// No option asked: what the decoder starts each request from.
void clearRequestedOptions(DecodedPacket& packet);

// What the request is granted, row by row, with the "-do" switches applied.
[[nodiscard]] Grants grantOptions(const DecodedPacket& packet, std::int64_t fileSize);

[[nodiscard]] bool grantsAny(const Grants& grants);

// The blocks per window granted for a block size and a windowsize asked: the least of what
// was asked, maxWindowSize and the whole DATA datagrams that fit maxWindowBytes; 0 below 2,
// when a window would gain nothing.
[[nodiscard]] std::uint16_t grantedWindowSize(std::uint32_t blockSize, std::uint32_t asked);

// The "-do" switch: turns off the option of that name, compared as a whole and case by
// case. False when the server has no option of that name.
[[nodiscard]] bool disableOption(const char* name, ServerConfig& config);

} // namespace sorvel
