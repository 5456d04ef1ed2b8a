// The option scan. Every value is taken as the very next argument, whatever it looks like,
// so "-root -v" serves a directory named "-v".
#include "state/config.h"

#include "state/decimal.h"

#include <cstring>

namespace sorvel {

ServerConfig serverConfig;

namespace {

bool equals(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Any count of seconds past this already clamps, so the digits after it need not count.
constexpr std::int64_t secondsSaturation = std::int64_t{1} << 40;

bool setRootDir(const char* dir, ServerConfig& config) {
    const std::size_t length = std::strlen(dir);
    if (length >= rootDirCapacity) {
        return false;
    }
    std::memcpy(config.rootDir, dir, length + 1);
    return true;
}

} // namespace

void setDefaultConfig(ServerConfig& config) {
    config = ServerConfig{};
    std::strcpy(config.rootDir, ".");
    config.retransmitTimeoutMs = defaultRetransmitTimeoutMs;
    config.maxTransmits = defaultMaxTransmits;
    config.clients = defaultClients;
}

std::int32_t parseRetransmitTimeout(const char* text) {
    const SignedDecimal number = scanSignedDecimal(text);
    std::int64_t seconds = 0;
    for (const char* digit = number.digits; isDigit(*digit); ++digit) {
        if (seconds < secondsSaturation) {
            seconds = seconds * 10 + digitValue(*digit);
        }
    }
    if (number.negative || seconds < 1) {
        return 1000;
    }
    if (seconds > maxRetransmitTimeoutMs / 1000) {
        return maxRetransmitTimeoutMs;
    }
    return static_cast<std::int32_t>(seconds * 1000);
}

std::uint32_t parseClients(const char* text) {
    std::uint32_t count = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (!isDigit(*digit)) {
            return 0;
        }
        count = count * 10 + digitValue(*digit);
        if (count > maxClients) {
            return 0;
        }
    }
    return count;
}

OptionScan scanOptions(int argc, const char* const* argv, ServerConfig& config,
                       OptionSwitch disableOption) {
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        const bool takesValue = equals(option, "-do") || equals(option, "-root") ||
                                equals(option, "-rtimeout") || equals(option, "-clients");
        if (equals(option, "-v")) {
            config.verbose = true;
            continue;
        }
        if (!takesValue || i + 1 >= argc) {
            return OptionScan::UsageError;
        }
        const char* value = argv[++i];
        if (equals(option, "-do")) {
            if (!disableOption(value, config)) {
                return OptionScan::UsageError;
            }
        } else if (equals(option, "-root")) {
            if (!setRootDir(value, config)) {
                return OptionScan::RootTooLong;
            }
        } else if (equals(option, "-rtimeout")) {
            config.retransmitTimeoutMs = parseRetransmitTimeout(value);
        } else {
            config.clients = parseClients(value);
            if (config.clients == 0) {
                return OptionScan::UsageError;
            }
        }
    }
    return OptionScan::Ok;
}

} // namespace sorvel
