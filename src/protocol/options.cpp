// Each option's own reading of its value and its grant, and the one loop over the rows.
#include "protocol/options.h"

#include "state/console.h"
#include "state/decimal.h"

#include <algorithm>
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
    const std::uint32_t ceiling = serverConfig.blockSizeCeiling;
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

void applyTsize(Connection& conn, std::int64_t size) {
    VERBOSE_LINE(conn.client, "Checking stat of '%s'\n", conn.filePath);
    VERBOSE_LINE(conn.client, ">> : OACK: %s=%lld\n", tsizeOption, static_cast<long long>(size));
}

void applyBlksize(Connection& conn, std::int64_t value) {
    conn.blockSize = static_cast<std::uint32_t>(value);
    VERBOSE_LINE(conn.client, "                   :blksize set to :%zu\n",
                 std::size_t{conn.blockSize});
    VERBOSE_LINE(conn.client, ">> : OACK: %s=%zu\n", blksizeOption, std::size_t{conn.blockSize});
}

void applyWindowsize(Connection& conn, std::int64_t value) {
    conn.window.size = static_cast<std::uint16_t>(value);
    VERBOSE_LINE(conn.client, "                   :windowsize set to :%u\n",
                 unsigned{conn.window.size});
    VERBOSE_LINE(conn.client, ">> : OACK: windowsize=%u\n", unsigned{conn.window.size});
}

// The transfer's deadlines and its echo window follow the client's timeout from now on.
void applyTimeout(Connection& conn, std::int64_t seconds) {
    conn.retransmitTimeoutMs = static_cast<std::uint32_t>(seconds) * 1000;
    VERBOSE_LINE(conn.client, "                   :timeout set to :%u\n",
                 static_cast<unsigned>(seconds));
    VERBOSE_LINE(conn.client, ">> : OACK: timeout=%u\n", static_cast<unsigned>(seconds));
}

} // namespace

// In the order of the rows above: the OACK carries tsize, blksize, windowsize, timeout.
const OptionRule optionRules[optionCount] = {
    {tsizeOption, &ServerConfig::tsizeDisabled, grantTsize, applyTsize},
    {blksizeOption, &ServerConfig::blksizeDisabled, grantBlksizeUnderCeiling, applyBlksize},
    {windowsizeOption, &ServerConfig::windowsizeDisabled, grantWindowsize, applyWindowsize},
    {timeoutOption, &ServerConfig::timeoutDisabled, grantTimeout, applyTimeout},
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

Grants grantOptions(const DecodedPacket& packet, std::int64_t fileSize) {
    Grants grants{};
    const GrantContext context{grants, fileSize};
    for (std::size_t i = 0; i < optionCount; ++i) {
        const OptionRule& option = optionRules[i];
        grants.values[i] = serverConfig.*option.disabled
                               ? notGranted
                               : option.grant(askedValue(packet, option.name), context);
    }
    return grants;
}

bool grantsAny(const Grants& grants) {
    return std::any_of(std::begin(grants.values), std::end(grants.values),
                       [](std::int64_t value) { return value != notGranted; });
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
    for (const OptionRule& option : optionRules) {
        if (std::strcmp(name, option.name) == 0) {
            config.*option.disabled = true;
            return true;
        }
    }
    return false;
}

} // namespace sorvel
