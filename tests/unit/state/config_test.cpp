// The option scan: what each command line leaves in the settings, and which ones are
// usage errors.
#include "state/config.h"

#include "protocol/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// One command line and what it should leave behind. Rows are filled by position, so the order of
// the fields matters, and a row that changes a late field has to spell out the ones before it. The
// values after the result are the defaults, and they count only for rows that expect Ok.
struct ScanCase {
    const char* what;
    std::vector<const char*> args; // argv[1..]
    OptionScan result;
    bool verbose = false;
    bool blksizeDisabled = false;
    bool tsizeDisabled = false;
    const char* rootDir = ".";
    std::int32_t timeoutMs = 3000;
};

// Puts a program name in front, since the options start at argv[1], and restores the defaults
// before scanning, so one config can be used for several scans without settings carried over.
// Unlike the argv of main, this array has no null pointer at its end, so the scan has to stop by
// the count.
OptionScan scan(const std::vector<const char*>& args, ServerConfig& config) {
    std::vector<const char*> argv{"sorvel"};
    argv.insert(argv.end(), args.begin(), args.end());
    setDefaultConfig(config);
    return scanOptions(static_cast<int>(argv.size()), argv.data(), config, disableOption);
}

TEST(OptionScan, SettingsFollowTheCommandLine) {
    const ScanCase cases[] = {
        {"no arguments give the defaults", {}, OptionScan::Ok},
        {"-v", {"-v"}, OptionScan::Ok, true},
        {"-v twice", {"-v", "-v"}, OptionScan::Ok, true},
        {"-root takes -v as its value", {"-root", "-v"}, OptionScan::Ok, false, false, false, "-v"},
        {"the last -root wins",
         {"-root", "a", "-root", "b"},
         OptionScan::Ok,
         false,
         false,
         false,
         "b"},
        {"-rtimeout takes -v as its value",
         {"-rtimeout", "-v"},
         OptionScan::Ok,
         false,
         false,
         false,
         ".",
         1000},
        {"the last -rtimeout wins",
         {"-rtimeout", "1", "-rtimeout", "5"},
         OptionScan::Ok,
         false,
         false,
         false,
         ".",
         5000},
        {"-do tsize alone", {"-do", "tsize"}, OptionScan::Ok, false, false, true},
        {"-do both", {"-do", "tsize", "-do", "blksize"}, OptionScan::Ok, false, true, true},
        {"-V is no option", {"-V"}, OptionScan::UsageError},
        {"unknown argument", {"serve"}, OptionScan::UsageError},
        {"-root without value", {"-root"}, OptionScan::UsageError},
        {"-do without value", {"-v", "-do"}, OptionScan::UsageError},
        {"-rtimeout without value", {"-rtimeout"}, OptionScan::UsageError},
        {"-do BLKSIZE", {"-do", "BLKSIZE"}, OptionScan::UsageError},
        {"-do other", {"-do", "multicast"}, OptionScan::UsageError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig config;
        ASSERT_EQ(scan(c.args, config), c.result);
        if (c.result != OptionScan::Ok) {
            continue;
        }
        EXPECT_EQ(config.verbose, c.verbose);
        EXPECT_EQ(config.optionDisabled[blksizeRow], c.blksizeDisabled);
        EXPECT_EQ(config.optionDisabled[tsizeRow], c.tsizeDisabled);
        EXPECT_STREQ(config.rootDir, c.rootDir);
        EXPECT_EQ(config.retransmitTimeoutMs, c.timeoutMs);
        EXPECT_EQ(config.maxTransmits, 4u);
    }
}

TEST(OptionScan, DoWindowsizeTurnsOffOnlyTheWindow) {
    ServerConfig config;
    ASSERT_EQ(scan({"-do", "windowsize"}, config), OptionScan::Ok);
    EXPECT_TRUE(config.optionDisabled[windowsizeRow]);
    EXPECT_FALSE(config.optionDisabled[blksizeRow]);
    EXPECT_FALSE(config.optionDisabled[tsizeRow]);
    EXPECT_EQ(scan({"-do", "Windowsize"}, config), OptionScan::UsageError);
}

// Tests both sides of the length limit. A root that is too long has a result of its own, apart
// from UsageError, so a caller can tell the two apart.
TEST(OptionScan, RootOfAtMost259CharactersFits) {
    ServerConfig config;
    const std::string longest(259, 'r');
    EXPECT_EQ(scan({"-root", longest.c_str()}, config), OptionScan::Ok);
    EXPECT_EQ(config.rootDir, longest);

    const std::string tooLong(260, 'r');
    EXPECT_EQ(scan({"-root", tooLong.c_str()}, config), OptionScan::RootTooLong);
}

TEST(OptionScan, ClientsIsACountFrom1To256InDigitsAndTheLastWins) {
    // The value is read as decimal even with a leading zero: 064 is 64, where octal would give 52.
    const std::pair<std::vector<const char*>, std::uint32_t> counts[] = {
        {{}, 1},
        {{"-clients", "1"}, 1},
        {{"-clients", "8"}, 8},
        {{"-clients", "256"}, 256},
        {{"-clients", "064"}, 64},
        {{"-clients", "2", "-clients", "64"}, 64},
    };
    for (const auto& [args, expected] : counts) {
        ServerConfig config;
        ASSERT_EQ(scan(args, config), OptionScan::Ok);
        EXPECT_EQ(config.clients, expected);
    }
    // The whole value has to be digits, so signs, spaces and an empty text are refused. 4294967298
    // is 2^32 + 2, which would pass as 2 if it wrapped in 32 bits. In the last row a valid 9
    // doesn't save the command line from the 1000 after it.
    const std::vector<const char*> refused[] = {
        {"-clients"},       {"-clients", "0"},  {"-clients", "257"},
        {"-clients", "+2"}, {"-clients", "-2"}, {"-clients", " 2"},
        {"-clients", "2 "}, {"-clients", ""},   {"-clients", "4294967298"},
        {"-clients", "x"},  {"-clients", "-v"}, {"-clients", "9", "-clients", "1000"},
    };
    for (const auto& args : refused) {
        ServerConfig config;
        EXPECT_EQ(scan(args, config), OptionScan::UsageError) << args.back();
    }
}

TEST(OptionScan, WorkersAreACountFrom1To64NoMoreThanTheClients) {
    // Without -clients there is one client, so the rows with more than one worker raise the
    // clients too.
    const std::pair<std::vector<const char*>, std::uint32_t> counts[] = {
        {{}, 1},
        {{"-workers", "1"}, 1},
        {{"-clients", "64", "-workers", "64"}, 64},
        {{"-workers", "4", "-clients", "4"}, 4}, // the pair is checked once both are read
        {{"-clients", "256", "-workers", "3"}, 3},
    };
    for (const auto& [args, expected] : counts) {
        ServerConfig config;
        ASSERT_EQ(scan(args, config), OptionScan::Ok);
        EXPECT_EQ(config.workers, expected);
    }
    // With 256 clients, 65 workers can only fail on the limit of 64; with 8 clients, 9 workers are
    // within that limit and fail on the number of clients.
    const std::vector<const char*> refused[] = {
        {"-workers"},
        {"-workers", "0"},
        {"-clients", "256", "-workers", "65"},
        {"-clients", "8", "-workers", "2x"},
        {"-clients", "8", "-workers", "9"}, // a worker with no entry of its own
        {"-workers", "2"},                  // one client at a time is one worker's
    };
    for (const auto& args : refused) {
        ServerConfig config;
        EXPECT_EQ(scan(args, config), OptionScan::UsageError) << args.back();
    }
}

TEST(OptionScan, TheOptionsOfAddressesPortsBlocksNamesAndSummaries) {
    ServerConfig config;
    ASSERT_EQ(scan({"-listen", "2001:db8::2", "-port", "6969", "-maxblksize", "1468",
                    "-windows-names", "-summary"},
                   config),
              OptionScan::Ok);
    EXPECT_TRUE(config.listenGiven);
    EXPECT_EQ(config.listenAddress.storage.ss_family, AF_INET6);
    EXPECT_EQ(config.portNetworkOrder, htons(6969));
    EXPECT_EQ(config.blockSizeCeiling, 1468u);
    EXPECT_TRUE(config.windowsNames);
    EXPECT_TRUE(config.summary);
    ASSERT_EQ(scan({}, config), OptionScan::Ok);
    EXPECT_FALSE(config.listenGiven || config.windowsNames || config.summary);
    EXPECT_EQ(config.portNetworkOrder, 0) << "the services database's port";
    EXPECT_EQ(config.blockSizeCeiling, 0u) << "no ceiling";
    for (const char* ceiling : {"8", "65464"}) {
        EXPECT_EQ(scan({"-maxblksize", ceiling}, config), OptionScan::Ok) << ceiling;
    }
    const std::vector<const char*> refused[] = {
        {"-maxblksize", "7"},
        {"-maxblksize", "65465"},
        {"-maxblksize", "+512"},
        {"-maxblksize", "512 "},
        {"-listen", "fe80::1%no-such-interface"},
        {"-listen", "fe80::1%"},
        {"-listen", "fe80::1%1x"},
        {"-listen", "fe80::1%4294967297"}, // 2^32 + 1, which must not wrap to the loopback's 1
        {"-listen", "192.0.2.1%lo"},
        {"-listen", "192.0.2"},
        {"-listen", "192.0.2.256"},
        {"-port", "65535x"},
        {"-port", "-1"},
        {"-windows-names", "-summary", "yes"},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(scan(args, config), OptionScan::UsageError) << args.front() << " " << args.back();
    }
    EXPECT_EQ(scan({"-port", "65535"}, config), OptionScan::Ok);
}

// A link-local address is written with its interface, as ip and ping write it: by name or by
// index.
TEST(OptionScan, AnIpv6ListenAddressTakesTheInterfaceOfItsScope) {
    for (const char* address : {"fe80::1%lo", "fe80::1%1"}) {
        SCOPED_TRACE(address);
        ServerConfig config;
        ASSERT_EQ(scan({"-listen", address}, config), OptionScan::Ok);
        const auto& bound = reinterpret_cast<const sockaddr_in6&>(config.listenAddress.storage);
        EXPECT_EQ(bound.sin6_scope_id, 1u) << "the loopback interface";
    }
}

// Leading white space and one sign are skipped, then digits are read up to the first other
// character, so 2.5 gives 2 seconds. The seconds are held between 1 and 2147483 before they become
// milliseconds: 2147483000 still fits a signed 32-bit integer, whose maximum is 2147483647, while
// 2147484000 would not. Text without digits counts as 0 and so gives 1000, as does "- 3", where a
// space parts the sign from the digit.
TEST(RetransmitTimeout, SecondsAreReadLikeADecimalNumber) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"10", 10000},
        {" 7", 7000},
        {"\t\n\v\f\r7", 7000},
        {"+7", 7000},
        {"2.5", 2000},
        {"3s", 3000},
        {"abc", 1000},
        {"", 1000},
        {"0", 1000},
        {"-3", 1000},
        {"- 3", 1000},
        {"2147483", 2147483000},
        {"2147484", 2147483000},
        {"99999999999999999999999999", 2147483000},
        {"-99999999999999999999999999", 1000},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseRetransmitTimeout(text), expected) << '"' << text << '"';
    }
}

} // namespace
} // namespace sorvel
