// The options this server acknowledges, as one table in the order the OACK carries them:
// each row is an option's name (the one place it is written), where its "-do" switch stands in
// the usage line, how a request's value is read and what is granted for it, and what granting
// it does to the transfer. "-do <name>" turns off the row of that name. A new option is one
// more row.
#pragma once

#include "protocol/packet.h"
#include "state/config.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// A window holds at most this many blocks, and at most this many bytes of DATA datagrams:
// 32 blocks up to blksize 8188, fewer above, and 4 at 65464. It goes out in as few
// segmented sends as it takes, each of at most one UDP datagram's largest payload.
constexpr std::uint16_t maxWindowSize = 32;
constexpr std::size_t maxWindowBytes = 262144;
constexpr std::int64_t notGranted = -1;

// The rows of the table, in the order the OACK carries the options.
constexpr std::size_t tsizeRow = 0;
constexpr std::size_t blksizeRow = 1;
constexpr std::size_t windowsizeRow = 2;
constexpr std::size_t timeoutRow = 3;
constexpr std::size_t optionCount = 4;

// The seconds a client's timeout may ask for.
constexpr std::uint32_t minTimeoutSeconds = 1;
constexpr std::uint32_t maxTimeoutSeconds = 255;

// What is granted to one request, by row of the table; notGranted for an option left out.
struct Grants {
    std::int64_t values[optionCount];
};

// What a row's grant may look at besides the value asked.
struct GrantContext {
    const Grants& earlier; // the rows before this one
    std::int64_t fileSize;
    const ServerConfig& settings;
};

struct OptionRule {
    const char* name; // compared with the letters A-Z folded
    // Where "[-do <name>]" stands in the usage line, which has always listed blksize first.
    std::uint8_t usageRank;
    // What is granted for the value the request asked; notGranted when the option is not
    // acknowledged.
    std::int64_t (*grant)(const char* asked, const GrantContext& context);
    // Takes the granted value into the transfer and prints the option's trace lines, the
    // last of them the OACK's.
    void (*apply)(Connection& conn, const char* name, std::int64_t value);
};

extern const OptionRule optionRules[optionCount];
static_assert(optionCount <= maxOptionRows, "every row needs a -do switch in the settings");

// The value the request gives the option: that of its last pair, since a later pair of an
// option replaces an earlier one; nullptr when the request does not name it.
[[nodiscard]] const char* askedValue(const DecodedPacket& packet, const char* name);

// What the request is granted, row by row, with the "-do" switches of `settings` applied.
[[nodiscard]] Grants grantOptions(const DecodedPacket& packet, std::int64_t fileSize,
                                  const ServerConfig& settings);

[[nodiscard]] bool grantsAny(const Grants& grants);

// Takes what was granted into the transfer, row by row, each with its trace lines.
void applyGrants(Connection& conn, const Grants& grants);

// The decimal value of a blksize string: blanks, one sign, digits modulo 2^32; 0 when no
// digit stands there. Read as a signed 32-bit number.
[[nodiscard]] std::int32_t parseBlksize(const char* text);

constexpr std::uint16_t windowsizeNotRequested = 0;

// A value read strictly: blanks, then decimal digits to its end, 1 to `most`; 0 for anything
// else, a sign, a trailing blank and a value that overflows included.
[[nodiscard]] std::uint32_t parseStrictCount(const char* text, std::uint32_t most);

// A windowsize string, read strictly, 1 to 65535; windowsizeNotRequested for anything else.
[[nodiscard]] std::uint16_t parseWindowsize(const char* text);

// The blocks per window granted for a block size and a windowsize asked: the least of what
// was asked, maxWindowSize and the whole DATA datagrams that fit maxWindowBytes; 0 below 2,
// when a window would gain nothing.
[[nodiscard]] std::uint16_t grantedWindowSize(std::uint32_t blockSize, std::uint32_t asked);

// The "-do" switch: turns off the option of that name, compared as a whole and case by
// case. False when the server has no option of that name.
[[nodiscard]] bool disableOption(const char* name, ServerConfig& config);

// The usage line's switches, "[-do blksize] [-do tsize] ...", one for every row in the order
// of their ranks, into `text`.
void formatDisableSwitches(char* text, std::size_t capacity);

} // namespace sorvel
