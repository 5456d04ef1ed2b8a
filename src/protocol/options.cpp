#include "protocol/options.h"

#include "protocol/window.h"
#include "state/console.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sorvel {

namespace {

// The value of the request's tsize is never used: the OACK carries the file's real size.
void recordTsize(const char*, DecodedPacket& packet) {
    packet.tsizeRequested = true;
}

void recordBlksize(const char* value, DecodedPacket& packet) {
    packet.blksizeRequested = parseBlksize(value);
}

void recordWindowsize(const char* value, DecodedPacket& packet) {
    packet.windowsizeRequested = parseWindowsize(value);
}

std::int64_t grantTsize(const DecodedPacket& packet, const Grants&, std::int64_t fileSize) {
    return packet.tsizeRequested ? fileSize : notGranted;
}

// A block size outside the range is dropped, not reduced: the transfer uses 512 bytes.
std::int64_t grantBlksize(const DecodedPacket& packet, const Grants&, std::int64_t) {
    const std::int32_t asked = packet.blksizeRequested;
    return asked >= minBlockSize && asked <= maxBlockSize ? asked : notGranted;
}

std::int64_t grantWindowsize(const DecodedPacket& packet, const Grants& earlier, std::int64_t) {
    if (packet.windowsizeRequested == windowsizeNotRequested) {
        return notGranted;
    }
    const std::int64_t blksize = earlier.values[blksizeRow];
    const auto blockSize =
        blksize == notGranted ? defaultBlockSize : static_cast<std::uint32_t>(blksize);
    const std::uint16_t granted = grantedWindowSize(blockSize, packet.windowsizeRequested);
    return granted == 0 ? notGranted : granted;
}

void applyTsize(Connection& conn, std::int64_t size) {
    VERBOSE_LINE("Checking stat of '%s'\n", conn.filePath);
    VERBOSE_LINE(">> : OACK: %s=%lld\n", tsizeOption, static_cast<long long>(size));
}

void applyBlksize(Connection& conn, std::int64_t value) {
    conn.blockSize = static_cast<std::uint32_t>(value);
    VERBOSE_LINE("                   :blksize set to :%zu\n", std::size_t{conn.blockSize});
    VERBOSE_LINE(">> : OACK: %s=%zu\n", blksizeOption, std::size_t{conn.blockSize});
}

void applyWindowsize(Connection& conn, std::int64_t value) {
    const auto size = static_cast<std::uint16_t>(value);
    openWindow(conn, size);
    VERBOSE_LINE("                   :windowsize set to :%u\n", unsigned{size});
    VERBOSE_LINE(">> : OACK: windowsize=%u\n", unsigned{size});
}

} // namespace

// In the order of the rows above: the OACK carries tsize, blksize, windowsize.
const OptionRule optionRules[optionCount] = {
    {tsizeOption, &ServerConfig::tsizeDisabled, recordTsize, grantTsize, applyTsize},
    {blksizeOption, &ServerConfig::blksizeDisabled, recordBlksize, grantBlksize, applyBlksize},
    {windowsizeOption, &ServerConfig::windowsizeDisabled, recordWindowsize, grantWindowsize,
     applyWindowsize},
};

void clearRequestedOptions(DecodedPacket& packet) {
    packet.tsizeRequested = false;
    packet.blksizeRequested = blksizeNotRequested;
    packet.windowsizeRequested = windowsizeNotRequested;
}

Grants grantOptions(const DecodedPacket& packet, std::int64_t fileSize) {
    Grants grants{};
    for (std::size_t i = 0; i < optionCount; ++i) {
        const OptionRule& option = optionRules[i];
        grants.values[i] =
            serverConfig.*option.disabled ? notGranted : option.grant(packet, grants, fileSize);
    }
    return grants;
}

bool grantsAny(const Grants& grants) {
    return std::any_of(std::begin(grants.values), std::end(grants.values),
                       [](std::int64_t value) { return value != notGranted; });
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
