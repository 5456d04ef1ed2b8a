// Start-up as a user sees it: the banner, the usage line and every start-up exit status,
// and Ctrl-C.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>

namespace sorvel::test {
namespace {

const std::string usageTail =
    " [-v] [-do blksize] [-do tsize] [-do windowsize] [-do timeout] [-rtimeout <time in "
    "seconds>] [-root <root dir>] [-clients <count>] [-listen <address>] [-port <number>] "
    "[-maxblksize <bytes>] [-windows-names] [-summary] [-workers <count>] "
    "[-client-root <ip|mac>] [-map <file>] [-allow <address/bits>]\n";

// The date and time take 20 columns whatever the day, because a one-digit day has a space in
// front; that keeps the version line at 44. The pattern ends with the empty line that closes the
// banner, and the usage test relies on this to take the rest of the output as the usage line.
const std::regex bannerPattern("\\*{44}\n"
                               "\\*  TFTP Server \\(TFTPD\\)                     \\*\n"
                               "\\*  Support blksize, tsize options          \\*\n"
                               "\\*  Version: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                               "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]           \\*\n"
                               "\\*{44}\n"
                               "\n");

// Runs the server under strace so a test can show that no socket was ever created. (The
// leak checker of a sanitizer build cannot run under ptrace.)
CommandResult runTraced(const std::vector<std::string>& args, const TempDir& dir) {
    // strace exits with the status of the program it runs, so callers can check the server's own
    // status. The trace goes to a file and -qq silences strace's messages, which keeps the
    // captured output to what the server prints; -f follows child processes and threads, so a
    // socket made there would show as well.
    std::vector<std::string> command{"env",
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     "strace",
                                     "-f",
                                     "-qq",
                                     "-e",
                                     "trace=socket,bind",
                                     "-o",
                                     dir.file("trace"),
                                     sorvelBinary()};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command, 10000);
}

TEST(Startup, BannerIsFirstAndEveryLineIs44Wide) {
    ServerProcess server({});
    ASSERT_TRUE(server.waitUntilBound());
    // The banner's only empty line is its last, so this waits for the whole of it. regex_match
    // then takes the entire output, and anything printed before or after the banner fails the
    // test.
    ASSERT_TRUE(server.waitForOutput("\n\n"));
    EXPECT_TRUE(std::regex_match(server.output(), bannerPattern)) << server.output();
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(Startup, UsageErrorsEndWithStatus1BeforeAnySocket) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x"},
        {"-V"},
        {"-root"},
        {"-do"},
        {"-do", "BLKSIZE"},
        {"-v", "-rtimeout"},
        {"serve"},
        {"-clients"},
        {"-clients", "0"},
        {"-clients", "257"},
        {"-clients", "+4"},
        {"-clients", " 4"},
        {"-clients", "4x"},
        {"-clients", "four"},
        {"-clients", "99999999999999999999"},
        {"-clients", "8", "-clients", "0"}, // each value is checked, not only the last
        {"-listen"},
        {"-listen", "localhost"},    // a literal, never a name to look up
        {"-listen", "192.0.2.1/24"}, // nor a prefix
        {"-listen", "[::1]"},        // nor brackets
        {"-listen", "192.0.2.1:69"}, // nor a port
        {"-port"},
        {"-port", "0"},
        {"-port", "65536"},
        {"-port", "+69"},
        {"-port", "69x"},
        {"-do", "Timeout"},
        {"-maxblksize"},
        {"-maxblksize", "7"},
        {"-maxblksize", "65465"},
        {"-maxblksize", "1468x"},
        {"-summary", "yes"}, // a flag takes no value: "yes" is an argument of its own
        {"-workers", "0"},
        {"-clients", "4", "-workers", "5"},
        {"-workers", "2"}, // one client at a time cannot be shared out
        {"-client-root"},
        {"-client-root", "IP"},
        {"-client-root", "arp"},
        {"-map"},
        {"-map", ""},
        {"-allow"},
        {"-allow", "lab"},
        {"-allow", "192.0.2.0/33"},
        {"-allow", "192.0.2.1/24"}, // a host part left in a network: a mistyped prefix
        {"-allow", "2001:db8::/129"},
        {"-allow", "192.0.2.0/"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        TempDir dir;
        const CommandResult result = runTraced(args, dir);
        EXPECT_EQ(result.status, 1) << result.output;
        std::smatch banner;
        ASSERT_TRUE(std::regex_search(result.output, banner, bannerPattern)) << result.output;
        EXPECT_EQ(banner.suffix().str(), "Usage: " + sorvelBinary() + usageTail);
        EXPECT_EQ(readWholeFile(dir.file("trace")).find("socket("), std::string::npos);
    }
}

TEST(Startup, UsageNamesSorvelWithoutProgramName) {
    ServerOptions options;
    options.withoutProgramName = true;
    ServerProcess server({"-x"}, options);
    EXPECT_EQ(server.waitExit(), 1);
    // The newline in front pins the usage line to the start of a line.
    EXPECT_NE(server.output().find("\nUsage: <sorvel>" + usageTail), std::string::npos);
}

TEST(Startup, TooLongRootIsRefusedNotCut) {
    TempDir dir;
    // One character over the limit of 259. Unlike the usage errors this one has a message of its
    // own and no usage line, but it also comes before any socket.
    const CommandResult result = runTraced({"-root", std::string(260, 'r')}, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Root directory is too long: at most 259 characters\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Usage:"), std::string::npos);
    EXPECT_EQ(readWholeFile(dir.file("trace")).find("socket("), std::string::npos);
}

// A rule file that cannot be read or compiled ends the server before any socket, with its
// name, the line and the reason.
TEST(Startup, ARuleFileThatDoesNotLoadEndsWithStatus1) {
    TempDir dir;
    dir.write("unknown-flag", "r ^a b\nq ^c d\n");
    dir.write("bad-regex", "# a comment\n\nr ^(a b\n");
    const struct {
        std::string file;
        std::string line; // how it begins
    } cases[] = {
        {dir.file("unknown-flag"), dir.file("unknown-flag") + ":2: "},
        {dir.file("bad-regex"), dir.file("bad-regex") + ":3: "},
        {dir.file("missing"), dir.file("missing") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const CommandResult result = runTraced({"-map", c.file}, dir);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("\n" + c.line), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Usage:"), std::string::npos);
        EXPECT_EQ(readWholeFile(dir.file("trace")).find("socket("), std::string::npos);
    }
}

TEST(Startup, ServicesDatabaseWithoutTftpEndsWithStatus1) {
    TempDir dir;
    ServerOptions options;
    // One entry has the right name with the wrong protocol, another the right protocol with the
    // wrong name, so a lookup that checks only one of the two would find a port and fail the test.
    options.servicesFile = dir.write("services", "ftp 21/tcp\ntftp 69/tcp\nbootps 67/udp\n");
    ServerProcess server({}, options);
    EXPECT_EQ(server.waitExit(), 1);
    const std::string& output = server.output();
    EXPECT_NE(output.find("\n\nThe tftpd/udp protocol is not listed in the etc/services file\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Usage:"), std::string::npos);
}

TEST(Startup, PortFromTheServicesDatabaseIsBound) {
    TempDir dir;
    ServerOptions options;
    options.servicesFile = dir.write("services", "tftp 6969/udp\n");
    ServerProcess server({}, options);
    // Polls port 6969 itself every 5 ms for at most 5 s. The loop also ends at the deadline, so
    // the port is checked once more after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!udpPortBound(6969) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(udpPortBound(6969));
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(Startup, TakenPortEndsWithStatus2AfterTheBindLine) {
    // Holds port 69 on every address before the server starts, and has to live until the server
    // has exited. Status 2 sets a failed bind apart from the start-up errors that end with 1.
    UdpPeer holder("0.0.0.0", 69);
    ServerProcess server({});
    EXPECT_EQ(server.waitExit(), 2);
    EXPECT_NE(server.output().find("\nserver bind(): Address already in use\n"), std::string::npos);
}

TEST(Startup, CtrlCWhileWaitingStopsWithStatus0) {
    ServerProcess server({"-v"});
    ASSERT_TRUE(server.waitUntilBound());
    EXPECT_EQ(server.interrupt(), 0);
    // No client has sent anything, so the stop line comes right after an empty line and is the
    // last output, even with -v.
    EXPECT_TRUE(server.output().ends_with("\n\nTFTPD stopped succesfully\n")) << server.output();
}

TEST(Startup, OtherSignalsDoNotPrintTheStopLine) {
    for (int number : {SIGQUIT, SIGTERM}) {
        ServerProcess server({});
        ASSERT_TRUE(server.waitUntilBound());
        server.signal(number);
        // A process ended by a signal is reported as 128 plus its number, as shells do: 131 for
        // SIGQUIT and 143 for SIGTERM. Only SIGINT leads to the orderly stop with status 0.
        EXPECT_EQ(server.waitExit(), 128 + number);
        EXPECT_EQ(server.output().find("stopped"), std::string::npos);
    }
}

} // namespace
} // namespace sorvel::test
