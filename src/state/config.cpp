// The option scan. Every value is taken as the very next argument, whatever it looks like,
// so "-root -v" serves a directory named "-v".
#include "state/config.h"

#include "platform/decimal.h"

#include <arpa/inet.h>

#include <cstring>

namespace sorvel {

// Static storage starts zeroed, so until setDefaultConfig runs, clients, workers and maxTransmits
// read as 0 rather than as their defaults.
ServerConfig serverConfig;

namespace {

bool equals(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Any count of seconds past this already clamps, so the digits after it need not count.
constexpr std::int64_t secondsSaturation = std::int64_t{1} << 40;

bool setRootDir(const char* dir, ServerConfig& config) {
    const std::size_t length = std::strlen(dir);
    // The terminating zero needs the last byte: 259 characters fit, 260 are refused, and a refusal
    // leaves the previous rootDir untouched.
    if (length >= rootDirCapacity) {
        return false;
    }
    std::memcpy(config.rootDir, dir, length + 1);
    return true;
}

} // namespace

void setDefaultConfig(ServerConfig& config) {
    // Clears whatever the record held: the flags go off, and zeros in portNetworkOrder and
    // blockSizeCeiling select the services database's port and no ceiling. The lines below set
    // just the fields whose default is not zero.
    config = ServerConfig{};
    std::strcpy(config.rootDir, ".");
    config.retransmitTimeoutMs = defaultRetransmitTimeoutMs;
    config.maxTransmits = defaultMaxTransmits;
    config.clients = defaultClients;
    config.workers = defaultWorkers;
}

std::int32_t parseRetransmitTimeout(const char* text) {
    const SignedDecimal number = scanSignedDecimal(text);
    std::int64_t seconds = 0;
    for (const char* digit = number.digits; isDigit(*digit); ++digit) {
        // A value let through is below 2^40, so the result stays under about 1.1e13, far from
        // overflowing 64 bits.
        if (seconds < secondsSaturation) {
            seconds = seconds * 10 + digitValue(*digit);
        }
    }
    // Text without digits leaves seconds at 0, so "abc", "0" and "-5" all give 1000, while "2.5"
    // stops at the point and gives 2000.
    if (number.negative || seconds < 1) {
        return 1000;
    }
    // Compared before multiplying: 2147483 seconds become 2147483000, which fits, but 2147484
    // would become 2147484000, past the 32-bit limit of 2147483647.
    if (seconds > maxRetransmitTimeoutMs / 1000) {
        return maxRetransmitTimeoutMs;
    }
    return static_cast<std::int32_t>(seconds * 1000);
}

namespace {

OptionScan takeRoot(const char* value, ServerConfig& config) {
    return setRootDir(value, config) ? OptionScan::Ok : OptionScan::RootTooLong;
}

OptionScan takeTimeout(const char* value, ServerConfig& config) {
    config.retransmitTimeoutMs = parseRetransmitTimeout(value);
    return OptionScan::Ok;
}

OptionScan takeClients(const char* value, ServerConfig& config) {
    config.clients = parseCount(value, maxClients);
    return config.clients == 0 ? OptionScan::UsageError : OptionScan::Ok;
}

OptionScan takeWorkers(const char* value, ServerConfig& config) {
    config.workers = parseCount(value, maxWorkers);
    return config.workers == 0 ? OptionScan::UsageError : OptionScan::Ok;
}

OptionScan takeListen(const char* value, ServerConfig& config) {
    config.listenGiven = parseAddressLiteral(value, config.listenAddress);
    return config.listenGiven ? OptionScan::Ok : OptionScan::UsageError;
}

OptionScan takeBlockSizeCeiling(const char* value, ServerConfig& config) {
    config.blockSizeCeiling = parseCount(value, maxBlockSize);
    // A malformed or too large value arrives as 0, so this one test refuses it together with 1 to
    // 7.
    return config.blockSizeCeiling < minBlockSize ? OptionScan::UsageError : OptionScan::Ok;
}

OptionScan takePort(const char* value, ServerConfig& config) {
    const std::uint32_t port = parseCount(value, 65535);
    // The limit of 65535 above means the cast loses no bits.
    config.portNetworkOrder = htons(static_cast<std::uint16_t>(port));
    return port == 0 ? OptionScan::UsageError : OptionScan::Ok;
}

OptionScan takeClientRoot(const char* value, ServerConfig& config) {
    if (equals(value, "ip")) {
        config.clientRoot = ClientRoot::Address;
    } else if (equals(value, "mac")) {
        config.clientRoot = ClientRoot::LinkAddress;
    } else {
        return OptionScan::UsageError;
    }
    return OptionScan::Ok;
}

OptionScan takeMap(const char* value, ServerConfig& config) {
    const std::size_t length = std::strlen(value);
    if (length == 0 || length >= sizeof config.mapFile) {
        return OptionScan::UsageError;
    }
    std::memcpy(config.mapFile, value, length + 1);
    return OptionScan::Ok;
}

// Repeatable: every network given is served.
OptionScan takeAllow(const char* value, ServerConfig& config) {
    if (config.allowedCount == maxAllowedNetworks ||
        !parseNetwork(value, config.allowed[config.allowedCount])) {
        return OptionScan::UsageError;
    }
    ++config.allowedCount;
    return OptionScan::Ok;
}

// The options that take the next argument as their value, whatever it looks like.
struct ValueOption {
    const char* name;
    OptionScan (*set)(const char* value, ServerConfig& config);
};

constexpr ValueOption valueOptions[] = {
    {"-root", takeRoot},       {"-rtimeout", takeTimeout},
    {"-clients", takeClients}, {"-listen", takeListen},
    {"-port", takePort},       {"-maxblksize", takeBlockSizeCeiling},
    {"-workers", takeWorkers}, {"-client-root", takeClientRoot},
    {"-map", takeMap},         {"-allow", takeAllow},
};

// The options that stand alone.
struct FlagOption {
    const char* name;
    bool ServerConfig::*flag;
};

constexpr FlagOption flagOptions[] = {
    {"-v", &ServerConfig::verbose},
    {"-windows-names", &ServerConfig::windowsNames},
    {"-summary", &ServerConfig::summary},
};

bool setFlag(const char* name, ServerConfig& config) {
    for (const FlagOption& option : flagOptions) {
        if (equals(name, option.name)) {
            config.*option.flag = true;
            return true;
        }
    }
    return false;
}

const ValueOption* findValueOption(const char* name) {
    for (const ValueOption& option : valueOptions) {
        if (equals(name, option.name)) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace

OptionScan scanOptions(int argc, const char* const* argv, ServerConfig& config,
                       OptionSwitch disableOption) {
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (setFlag(option, config)) {
            continue;
        }
        const ValueOption* valued = findValueOption(option);
        const bool takesValue = valued != nullptr || equals(option, "-do");
        // Refuses an unknown name, and also a value option that comes last, such as a trailing
        // "-root", so the read of argv[++i] below stays within argc.
        if (!takesValue || i + 1 >= argc) {
            return OptionScan::UsageError;
        }
        const char* value = argv[++i];
        if (valued == nullptr) { // "-do"
            if (!disableOption(value, config)) {
                return OptionScan::UsageError;
            }
            continue;
        }
        // Several setters store the value before judging it, so a failed scan leaves config partly
        // changed, possibly with a count of 0.
        const OptionScan set = valued->set(value, config);
        if (set != OptionScan::Ok) {
            return set;
        }
    }
    // A worker with no entry would serve nothing, so one client at a time is one worker's.
    if (config.workers > config.clients) {
        // Tested after the loop so that order does not matter: "-workers 4 -clients 8" passes
        // either way round, while "-workers 2" alone fails against the default of one client.
        return OptionScan::UsageError;
    }
    return OptionScan::Ok;
}

} // namespace sorvel
