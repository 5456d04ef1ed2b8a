// Each option's own reading of its value and its grant, and the one loop over the rows.
#include "protocol/options.h"

#include "platform/decimal.h"
#include "state/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sorvel {

namespace {

constexpr std::uint32_t maxWindowsizeValue = 65535;

// The value of the request's tsize is never used: the OACK carries the file's real size.
std::int64_t grantTsize(const char* asked, const GrantContext& context) {
    return asked != nullptr ? context.fileSize : notGranted;
}

// A block size outside the range is dropped, not reduced: the transfer uses 512 bytes.
std::int64_t grantBlksize(const char* asked, const GrantContext&) {
    if (asked == nullptr) {
        return notGranted;
    }
    const std::int32_t size = parseBlksize(asked);
    return size >= minBlockSize && size <= maxBlockSize ? size : notGranted;
}

// A block size above the server's ceiling (-maxblksize) is granted as the ceiling: the path
// to the client may not carry a datagram larger than that.
std::int64_t grantBlksizeUnderCeiling(const char* asked, const GrantContext& context) {
    const std::int64_t granted = grantBlksize(asked, context);
    const std::uint32_t ceiling = context.settings.blockSizeCeiling;
    return granted != notGranted && ceiling != 0 && granted > ceiling ? ceiling : granted;
}

std::int64_t grantWindowsize(const char* asked, const GrantContext& context) {
    const std::uint16_t size = asked != nullptr ? parseWindowsize(asked) : windowsizeNotRequested;
    if (size == windowsizeNotRequested) {
        return notGranted;
    }
    const std::int64_t blksize = context.earlier.values[blksizeRow];
    const auto blockSize =
        blksize == notGranted ? defaultBlockSize : static_cast<std::uint32_t>(blksize);
    const std::uint16_t granted = grantedWindowSize(blockSize, size);
    return granted == 0 ? notGranted : granted;
}

// The client's own timeout, acknowledged as asked, 1 to 255 seconds.
std::int64_t grantTimeout(const char* asked, const GrantContext&) {
    const std::uint32_t seconds = asked != nullptr ? parseStrictCount(asked, maxTimeoutSeconds) : 0;
    return seconds >= minTimeoutSeconds ? seconds : notGranted;
}

// The OACK's line for the option, the last of each option's trace lines.
void traceOack(const Connection& conn, const char* name, std::int64_t value) {
    VERBOSE_LINE(conn.client, ">> : OACK: %s=%lld\n", name, static_cast<long long>(value));
}

// "                   :<name> set to :<value>", then the OACK's line.
void traceSet(const Connection& conn, const char* name, std::int64_t value) {
    VERBOSE_LINE(conn.client, "                   :%s set to :%lld\n", name,
                 static_cast<long long>(value));
    traceOack(conn, name, value);
}

void applyTsize(Connection& conn, const char* name, std::int64_t size) {
    VERBOSE_LINE(conn.client, "Checking stat of '%s'\n", shownText(conn.filePath).text());
    traceOack(conn, name, size);
}

void applyBlksize(Connection& conn, const char* name, std::int64_t value) {
    conn.blockSize = static_cast<std::uint32_t>(value);
    traceSet(conn, name, value);
}

void applyWindowsize(Connection& conn, const char* name, std::int64_t value) {
    conn.window.size = static_cast<std::uint16_t>(value);
    traceSet(conn, name, value);
}

// The transfer's deadlines and its echo window follow the client's timeout from now on.
void applyTimeout(Connection& conn, const char* name, std::int64_t seconds) {
    conn.retransmitTimeoutMs = static_cast<std::uint32_t>(seconds) * 1000;
    traceSet(conn, name, seconds);
}

} // namespace

// In the order of the rows above: the OACK carries tsize, blksize, windowsize, timeout.
const OptionRule optionRules[optionCount] = {
    {"tsize", 1, grantTsize, applyTsize},                   // RFC 2349: the file's size
    {"blksize", 0, grantBlksizeUnderCeiling, applyBlksize}, // RFC 2348: bytes per block
    {"windowsize", 2, grantWindowsize, applyWindowsize},    // RFC 7440: blocks per ACK
    {"timeout", 3, grantTimeout, applyTimeout},             // RFC 2349: seconds to a resend
};

const char* askedValue(const DecodedPacket& packet, const char* name) {
    const char* value = nullptr;
    for (std::size_t i = 0; i < packet.optionCount; ++i) {
        if (equalsFolded(packet.options[i].name, name)) {
            value = packet.options[i].value;
        }
    }
    return value;
}

Grants grantOptions(const DecodedPacket& packet, std::int64_t fileSize,
                    const ServerConfig& settings) {
    Grants grants{};
    const GrantContext context{grants, fileSize, settings};
    for (std::size_t i = 0; i < optionCount; ++i) {
        const OptionRule& option = optionRules[i];
        grants.values[i] = settings.optionDisabled[i]
                               ? notGranted
                               : option.grant(askedValue(packet, option.name), context);
    }
    return grants;
}

bool grantsAny(const Grants& grants) {
    return std::any_of(std::begin(grants.values), std::end(grants.values),
                       [](std::int64_t value) { return value != notGranted; });
}

void applyGrants(Connection& conn, const Grants& grants) {
    for (std::size_t i = 0; i < optionCount; ++i) {
        if (grants.values[i] != notGranted) {
            optionRules[i].apply(conn, optionRules[i].name, grants.values[i]);
        }
    }
}

std::int32_t parseBlksize(const char* text) {
    const SignedDecimal number = scanSignedDecimal(text);
    std::uint32_t value = 0;
    for (const char* digit = number.digits; isDigit(*digit); ++digit) {
        value = value * 10u + digitValue(*digit);
    }
    if (number.negative) {
        value = 0u - value;
    }
    return static_cast<std::int32_t>(value);
}

std::uint32_t parseStrictCount(const char* text, std::uint32_t most) {
    // A count on the command line, but for the blanks a client may put before it.
    return parseCount(skipBlanks(text), most);
}

std::uint16_t parseWindowsize(const char* text) {
    return static_cast<std::uint16_t>(parseStrictCount(text, maxWindowsizeValue));
}

std::uint16_t grantedWindowSize(std::uint32_t blockSize, std::uint32_t asked) {
    const std::size_t fitting = maxWindowBytes / (headerLength + blockSize);
    const std::size_t granted = std::min({std::size_t{asked}, std::size_t{maxWindowSize}, fitting});
    return granted < 2 ? 0 : static_cast<std::uint16_t>(granted);
}

bool disableOption(const char* name, ServerConfig& config) {
    for (std::size_t i = 0; i < optionCount; ++i) {
        if (std::strcmp(name, optionRules[i].name) == 0) {
            config.optionDisabled[i] = true;
            return true;
        }
    }
    return false;
}

void formatDisableSwitches(char* text, std::size_t capacity) {
    std::size_t used = 0;
    text[0] = '\0';
    for (std::uint8_t rank = 0; rank < optionCount; ++rank) {
        for (const OptionRule& option : optionRules) {
            if (option.usageRank == rank && used < capacity) {
                const int written = std::snprintf(text + used, capacity - used, "%s[-do %s]",
                                                  rank == 0 ? "" : " ", option.name);
                used += written > 0 ? static_cast<std::size_t>(written) : 0;
            }
        }
    }
}

} // namespace sorvel
