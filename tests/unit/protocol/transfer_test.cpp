// The transfer state machine on a real loopback socket over real files: every reply is read
// from the client's socket and checked byte for byte.
#include "protocol/transfer.h"

#include "platform/match_space.h"
#include "protocol/name_rules.h"
#include "protocol/options.h"
#include "protocol/window.h"

#include "state/config.h"
#include "support/console_capture.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sorvel {
namespace {

using test::ack;
using test::Bytes;
using test::rrq;

class Transfer : public testing::Test {
  protected:
    void SetUp() override {
        setDefaultConfig(serverConfig);
        std::strcpy(serverConfig.rootDir, dir.path().c_str());
        loop.setClients(serverConfig.clients);
    }

    // Handles a datagram from the peer as the receive loop does once it has passed the
    // peer and repetition checks: received into the receive slot, decoded, dispatched. Each
    // exchange has a time of its own, so a reply sent is known by its time, and the client
    // waits only for one that was sent.
    std::optional<Bytes> exchange(const Bytes& datagram) {
        Connection& conn = *loop.conn;
        const PacketSlot& slot = loop.receive(datagram);
        DecodedPacket packet{};
        EXPECT_EQ(decodePacket(slot, packet, conn.client), Decode::Accepted);
        const std::uint32_t now = ++clock;
        dispatchPacket(conn, packet, now);
        if (conn.lastSentMs != now) {
            EXPECT_TRUE(loop.noReply());
            return std::nullopt;
        }
        return loop.reply();
    }

    // Acknowledges blocks until the transfer ends; gives the file data received.
    Bytes download(Bytes first, std::size_t blockSize) {
        Bytes received;
        for (std::uint16_t block = 1;; ++block) {
            EXPECT_EQ(first.substr(0, 4), test::dataPacket(block, "")) << "block " << block;
            received += first.substr(4);
            const bool last = first.size() - 4 < blockSize;
            auto next = exchange(ack(block));
            if (last) {
                EXPECT_FALSE(next.has_value());
                return received;
            }
            if (!next) {
                ADD_FAILURE() << "no block after " << block;
                return received;
            }
            first = *next;
        }
    }

    Connection& conn() { return *loop.conn; }

    std::uint32_t clock = 0;
    test::TempDir dir;
    test::LoopbackConnection loop;
};

TEST_F(Transfer, FilesGoOutBlockByBlockAndTheLastAckCloses) {
    const std::size_t sizes[] = {0, 1, 511, 512, 513, 1024, 5000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes content = test::patternBytes(size, static_cast<unsigned>(size));
        dir.write("file.bin", content);
        auto first = exchange(rrq("file.bin"));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(download(*first, 512), content);
        EXPECT_EQ(conn().state, ConnState::Closed);
        EXPECT_EQ(conn().file, noFile);
    }
}

TEST_F(Transfer, OackMatchesTheWireExampleWithTsizeFirst) {
    dir.write("f300", Bytes(300, 'a'));
    const Bytes expected("\x00\x06tsize\x00"
                         "300\x00"
                         "blksize\x00"
                         "1024\x00",
                         25);
    for (const auto& options :
         {std::vector<std::pair<std::string, std::string>>{{"tsize", "0"}, {"blksize", "1024"}},
          {{"blksize", "1024"}, {"tsize", "999"}}}) {
        EXPECT_EQ(test::hex(*exchange(rrq("f300", "octet", options))), test::hex(expected));
        EXPECT_EQ(conn().state, ConnState::OackSent);
        EXPECT_EQ(conn().blockSize, 1024u);
        resetConnection(conn());
    }
}

TEST_F(Transfer, OackCarriesTsizeBlksizeWindowsizeTimeoutInThatOrder) {
    dir.write("f300", Bytes(300, 'a'));
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> asked;
        std::vector<std::pair<std::string, std::string>> acknowledged;
    } cases[] = {
        {"all three, asked the other way round",
         {{"windowsize", "4"}, {"blksize", "1024"}, {"tsize", "0"}},
         {{"tsize", "300"}, {"blksize", "1024"}, {"windowsize", "4"}}},
        {"windowsize alone now draws an OACK", {{"windowsize", "16"}}, {{"windowsize", "16"}}},
        {"granted less than asked", {{"windowsize", "65535"}}, {{"windowsize", "32"}}},
        {"a window of one is lock-step, left out",
         {{"windowsize", "1"}, {"tsize", "0"}},
         {{"tsize", "300"}}},
        {"blocks of 32768 in windows too",
         {{"blksize", "32768"}, {"windowsize", "16"}},
         {{"blksize", "32768"}, {"windowsize", "7"}}},
        {"all four, asked the other way round",
         {{"timeout", "5"}, {"windowsize", "4"}, {"blksize", "1024"}, {"tsize", "0"}},
         {{"tsize", "300"}, {"blksize", "1024"}, {"windowsize", "4"}, {"timeout", "5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::hex(*exchange(rrq("f300", "octet", c.asked))),
                  test::hex(test::oack(c.acknowledged)));
        resetConnection(conn());
    }
    EXPECT_EQ(*exchange(rrq("f300", "octet", {{"windowsize", "x"}})),
              test::dataPacket(1, Bytes(300, 'a')))
        << "a windowsize that does not read is as if not asked";
}

TEST_F(Transfer, BlockSizesAreAcknowledgedOnlyFrom8To65464) {
    dir.write("f", test::patternBytes(70000));
    const struct {
        const char* value;
        const char* acknowledged; // nullptr: dropped, DATA block 1 of 512 bytes at once
    } cases[] = {{"8", "8"},      {"65464", "65464"}, {"1468", "1468"},
                 {"7", nullptr},  {"65465", nullptr}, {"0", nullptr},
                 {"-1", nullptr}, {"-512", nullptr},  {"4294967808", "512"}}; // read modulo 2^32
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto reply = *exchange(rrq("f", "octet", {{"blksize", c.value}}));
        if (c.acknowledged == nullptr) {
            EXPECT_EQ(reply.size(), 516u);
            EXPECT_EQ(reply.substr(0, 4), test::dataPacket(1, ""));
        } else {
            EXPECT_EQ(reply, test::oack({{"blksize", c.acknowledged}}));
            auto data = *exchange(ack(0));
            EXPECT_EQ(data.size(), std::stoul(c.acknowledged) + 4);
            EXPECT_EQ(data.substr(4), test::patternBytes(70000).substr(0, data.size() - 4));
        }
        resetConnection(conn());
    }
}

TEST_F(Transfer, DisabledOptionsAreNeverAcknowledged) {
    dir.write("f", "abc");
    serverConfig.optionDisabled[tsizeRow] = true;
    EXPECT_EQ(*exchange(rrq("f", "octet", {{"tsize", "0"}})), test::dataPacket(1, "abc"));
    resetConnection(conn());
    EXPECT_EQ(*exchange(rrq("f", "octet", {{"tsize", "0"}, {"blksize", "1024"}})),
              test::oack({{"blksize", "1024"}}));
    resetConnection(conn());
    serverConfig.optionDisabled[blksizeRow] = true;
    EXPECT_EQ(*exchange(rrq("f", "octet", {{"tsize", "0"}, {"blksize", "1024"}})),
              test::dataPacket(1, "abc"));
    resetConnection(conn());
    serverConfig.optionDisabled[windowsizeRow] = true;
    EXPECT_EQ(*exchange(rrq("f", "octet", {{"windowsize", "4"}})), test::dataPacket(1, "abc"));
    resetConnection(conn());
    serverConfig.optionDisabled[timeoutRow] = true;
    EXPECT_EQ(*exchange(rrq("f", "octet", {{"timeout", "5"}})), test::dataPacket(1, "abc"));
    EXPECT_EQ(conn().retransmitTimeoutMs, 3000u) << "the server's own timeout";
}

TEST_F(Transfer, ATimeoutFrom1To255SecondsIsGrantedAsAskedAndBecomesTheTransfers) {
    dir.write("f", "abc");
    const struct {
        const char* asked;
        std::uint32_t seconds; // 0: not acknowledged, the server's 3 s stay
    } cases[] = {
        {"0", 0},  {"1", 1},  {"5", 5},           {"255", 255}, {"256", 0}, {"5x", 0},
        {"", 0},   {"+5", 0}, {"-5", 0},          {" 5", 5}, // blanks first, as windowsize
        {"5 ", 0}, {"05", 5}, {"99999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto reply = exchange(rrq("f", "octet", {{"timeout", c.asked}}));
        if (c.seconds == 0) {
            EXPECT_EQ(reply, test::dataPacket(1, "abc"));
            EXPECT_EQ(conn().retransmitTimeoutMs, 3000u);
        } else {
            EXPECT_EQ(reply, test::oack({{"timeout", std::to_string(c.seconds)}}));
            EXPECT_EQ(conn().retransmitTimeoutMs, c.seconds * 1000);
        }
        resetConnection(conn());
    }
    // Its trace lines come last, after the window's.
    serverConfig.verbose = true;
    test::ConsoleCapture console;
    ASSERT_TRUE(exchange(rrq("f", "octet", {{"timeout", "5"}, {"windowsize", "4"}})).has_value());
    const std::string lines = console.text();
    EXPECT_EQ(lines.substr(lines.find(">> : OACK: windowsize=4\n")),
              ">> : OACK: windowsize=4\n"
              "                   :timeout set to :5\n"
              ">> : OACK: timeout=5\n");
}

TEST_F(Transfer, MaxblksizeIsTheLargestBlockGranted) {
    const Bytes content = test::patternBytes(100000, 6);
    dir.write("f", content);
    serverConfig.blockSizeCeiling = 1468;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> asked;
        std::vector<std::pair<std::string, std::string>> acknowledged;
    } cases[] = {
        {"above the ceiling", {{"blksize", "65464"}}, {{"blksize", "1468"}}},
        {"at it", {{"blksize", "1468"}}, {{"blksize", "1468"}}},
        {"below it", {{"blksize", "1024"}}, {{"blksize", "1024"}}},
        {"the window follows the block granted",
         {{"blksize", "65464"}, {"windowsize", "32"}},
         {{"blksize", "1468"}, {"windowsize", "32"}}},
        {"out of range is still dropped",
         {{"blksize", "7"}, {"tsize", "0"}},
         {{"tsize", "100000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(rrq("f", "octet", c.asked)), test::oack(c.acknowledged));
        resetConnection(conn());
    }
    ASSERT_EQ(exchange(rrq("f", "octet", {{"blksize", "65464"}})),
              test::oack({{"blksize", "1468"}}));
    EXPECT_EQ(download(*exchange(ack(0)), 1468), content) << "the file in blocks of the ceiling";
}

TEST_F(Transfer, WindowsNamesFindTheirFilesInSmallLettersAndSlashes) {
    dir.write("boot/bcd", "bcd");
    dir.write("boot/x64/wdsnbp.com", "nbp");
    dir.write("secret", "never");
    // The longest name served, 79 bytes, in capitals and backslashes.
    const std::string longName = std::string(70, 'd') + "/" + std::string(8, 'f');
    dir.write(longName, "long");
    std::string longAsked = longName;
    longAsked[70] = '\\';
    std::transform(longAsked.begin(), longAsked.end(), longAsked.begin(),
                   [](char c) { return c == 'f' ? 'F' : c; });
    const struct {
        const char* what;
        std::string name;
        bool windowsNames;
        const char* served; // nullptr: refused with ERROR 1
    } cases[] = {
        {"\\Boot\\BCD", "\\Boot\\BCD", true, "bcd"},
        {"\\BOOT\\bcd", "\\BOOT\\bcd", true, "bcd"},
        {"a path of three", "\\boot\\x64\\WDSNBP.COM", true, "nbp"},
        {"at the length limit", longAsked, true, "long"},
        {"\\..\\secret climbs out", "\\..\\secret", true, nullptr},
        {"..\\\\secret climbs out", "..\\\\secret", true, nullptr},
        {"without the option, as asked", "\\Boot\\BCD", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serverConfig.windowsNames = c.windowsNames;
        const auto reply = exchange(rrq(c.name));
        if (c.served != nullptr) {
            EXPECT_EQ(reply, test::dataPacket(1, c.served));
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->substr(0, 4), Bytes("\x00\x05\x00\x01", 4)) << "not ERROR 1";
            // The name as the client sent it, never as it would have been looked up.
            EXPECT_EQ(reply->substr(4), "File '" + dir.path() + "/" + c.name + "' is not found" +
                                            std::string(1, '\0'));
        }
        resetConnection(conn());
    }
}

TEST_F(Transfer, TsizeReportsSizesPast32Bits) {
    const std::string path = dir.write("huge", "");
    ASSERT_EQ(truncate(path.c_str(), 5368709120), 0); // sparse: takes no disk space
    EXPECT_EQ(*exchange(rrq("huge", "octet", {{"tsize", "0"}})),
              test::oack({{"tsize", "5368709120"}}));
}

TEST_F(Transfer, RefusedNamesGetError1WithTheJoinedPath) {
    dir.write("inside/file", "x");
    dir.write("...", "three dots are a name");
    dir.write("a..b", "so are dots inside a name");
    mkdir(dir.file("subdir").c_str(), 0755);
    mkfifo(dir.file("fifo").c_str(), 0644);
    const char* refused[] = {
        "missing",         "..",  "../", "..\\x",  "inside/..", "inside\\..", "inside/../file",
        "inside\\../file", "/..", "",    "subdir", "fifo",      "/dev/null",
    };
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        const std::string path = dir.path() + "/" + name;
        test::ConsoleCapture console;
        auto reply = exchange(rrq(name));
        EXPECT_EQ(reply, test::errorPacket(1, "File '" + path + "' is not found"));
        EXPECT_EQ(console.text(), "RRQ for file '" + std::string(name) + "' with mode 'B'\nFile '" +
                                      path + "' is not opened\n");
        EXPECT_EQ(conn().state, ConnState::Closed);
        EXPECT_EQ(conn().file, noFile);
    }
    for (const char* served : {"...", "a..b", "inside/file", "/inside/file"}) {
        SCOPED_TRACE(served);
        EXPECT_EQ(exchange(rrq(served))->substr(0, 4), test::dataPacket(1, ""));
        resetConnection(conn());
    }
}

// The rules of -map on the way to the open, through the state machine: a rewrite, a refusal,
// a rewrite that climbs out of the root, and -windows-names folding what the rules give.
TEST_F(Transfer, TheRulesOfMapDecideTheNameLookedUp) {
    dir.write("pxelinux.0", "pxe");
    dir.write("boot/bcd", "bcd");
    const std::string rules = "r ^/tftpboot/\n"
                              "r ^default$ pxelinux.0\n"
                              "a ^private/\n"
                              "r ^up$ ../secret\n"
                              "r ^WIN(.*) \\1\n";
    NameRules nameRules{};
    MatchSpace space{};
    char error[ruleErrorCapacity] = "";
    ASSERT_TRUE(loadNameRulesFromText(rules.data(), rules.size(), "lab.rules", nameRules, error,
                                      sizeof error))
        << error;
    ASSERT_TRUE(reserveMatchSpace(space));
    loop.context.nameRules = &nameRules;
    loop.context.matchSpace = &space;
    serverConfig.windowsNames = true;
    const struct {
        const char* asked;
        Bytes reply;
        const char* line; // the line after the request's
    } cases[] = {
        {"/tftpboot/pxelinux.0", test::dataPacket(1, "pxe"), nullptr},
        {"default", test::dataPacket(1, "pxe"), nullptr},
        {"WIN\\Boot\\BCD", test::dataPacket(1, "bcd"), nullptr},
        {"private/key", test::errorPacket(2, "Access violation"),
         "File '<root>/private/key' is refused by the rules\n"},
        {"up", test::errorPacket(1, "File '<root>/up' is not found"),
         "File '<root>/up' is not opened\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        test::ConsoleCapture console;
        const auto reply = exchange(rrq(c.asked));
        const std::string root = dir.path();
        std::string expected = c.reply;
        for (auto at = expected.find("<root>"); at != std::string::npos;
             at = expected.find("<root>")) {
            expected.replace(at, 6, root);
        }
        EXPECT_EQ(reply, expected);
        if (c.line != nullptr) {
            std::string line = c.line;
            line.replace(line.find("<root>"), 6, root);
            EXPECT_NE(console.text().find(line), std::string::npos) << console.text();
        }
        resetConnection(conn());
    }
    loop.context.nameRules = nullptr;
    releaseMatchSpace(space);
    releaseNameRules(nameRules);
}

// -client-root ip: a client's names are looked up below the directory named by its address
// when there is one, and below the root when not; the ".." rule holds for the joined path.
TEST_F(Transfer, AClientsOwnDirectoryComesBeforeTheRoot) {
    dir.write("config", "everyone's");
    dir.write("secret", "beside the client's directory");
    serverConfig.clientRoot = ClientRoot::Address;
    EXPECT_EQ(*exchange(rrq("config")), test::dataPacket(1, "everyone's"))
        << "no directory of its own";
    resetConnection(conn());
    dir.write("127.0.0.1/config", "its own");
    EXPECT_EQ(*exchange(rrq("config")), test::dataPacket(1, "its own"));
    resetConnection(conn());
    EXPECT_EQ(*exchange(rrq("../secret")),
              test::errorPacket(1, "File '" + dir.path() + "/127.0.0.1/../secret' is not found"));
    resetConnection(conn());
    EXPECT_EQ(*exchange(rrq("secret")),
              test::errorPacket(1, "File '" + dir.path() + "/127.0.0.1/secret' is not found"))
        << "its directory alone, once it has one";
}

TEST_F(Transfer, JoinedPathLongerThan259IsRefusedUncut) {
    // A root of 250 characters and a name of 9: 260 characters joined, one too many.
    std::string root = dir.path() + "/";
    root += std::string(250 - root.size(), 'r');
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::strcpy(serverConfig.rootDir, root.c_str());
    const std::string fits(8, 'f'), tooLong(9, 'f');
    dir.write(root.substr(dir.path().size() + 1) + "/" + fits, "x");
    dir.write(root.substr(dir.path().size() + 1) + "/" + tooLong, "x");
    EXPECT_EQ(*exchange(rrq(fits)), test::dataPacket(1, "x"));
    resetConnection(conn());
    EXPECT_EQ(*exchange(rrq(tooLong)),
              test::errorPacket(1, "File '" + root + "/" + tooLong + "' is not found"));
}

TEST_F(Transfer, ReadErrorEndsWithAnErrorNotAShortBlock) {
    dir.write("f", test::patternBytes(3000));
    const std::string path = dir.file("f");
    ASSERT_EQ(exchange(rrq("f", "octet", {{"tsize", "0"}})), test::oack({{"tsize", "3000"}}));
    // Nothing of the file is read before ACK 0; from now on every read fails.
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(dup2(directory, conn().file), conn().file);
    close(directory);
    test::ConsoleCapture console;
    EXPECT_EQ(exchange(ack(0)), test::errorPacket(0, "Cannot read " + path));
    EXPECT_NE(console.text().find("    cannot read " + path + "\n"), std::string::npos);
    EXPECT_EQ(conn().state, ConnState::Closed);
    EXPECT_EQ(conn().file, noFile);
}

TEST_F(Transfer, ReadErrorPastTheReadAheadComesAtTheBlockThatNeedsIt) {
    const Bytes content = test::patternBytes(200000, 3);
    dir.write("big.bin", content);
    test::ConsoleCapture console;
    auto reply = exchange(rrq("big.bin"));
    ASSERT_TRUE(reply.has_value());
    // The first piece of the file is read; every later read of the descriptor now fails.
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(dup2(directory, conn().file), conn().file);
    close(directory);
    const auto blocksReadAhead = static_cast<std::uint16_t>(blocksPerRead(512));
    Bytes received = reply->substr(4);
    for (std::uint16_t block = 1; block < blocksReadAhead; ++block) {
        reply = exchange(ack(block));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->substr(0, 4), test::dataPacket(block + 1, "")) << "block " << block + 1;
        received += reply->substr(4);
    }
    EXPECT_TRUE(received == content.substr(0, blocksReadAhead * 512u))
        << "the blocks before differ";
    EXPECT_EQ(console.text().find("cannot read"), std::string::npos) << "reported too early";
    const std::string path = dir.path() + "/big.bin";
    EXPECT_EQ(exchange(ack(blocksReadAhead)), test::errorPacket(0, "Cannot read " + path));
    EXPECT_NE(console.text().find("    cannot read " + path + "\n"), std::string::npos);
    EXPECT_EQ(conn().state, ConnState::Closed);
}

TEST_F(Transfer, WrongPacketsAndBlocksChangeNothing) {
    dir.write("f", test::patternBytes(2000));
    auto oack = exchange(rrq("f", "octet", {{"blksize", "1000"}}));
    ASSERT_TRUE(oack.has_value());
    for (const Bytes& stray : {ack(1), ack(2), rrq("f"), test::wrq("f"), test::oack({})}) {
        EXPECT_FALSE(exchange(stray).has_value());
        EXPECT_EQ(conn().state, ConnState::OackSent);
        EXPECT_EQ(lastReplySlot(conn()).length, oack->size()) << "the OACK stays pending";
    }
    auto block1 = *exchange(ack(0));
    EXPECT_EQ(block1.substr(0, 4), test::dataPacket(1, ""));
    auto block2 = *exchange(ack(1));
    for (const Bytes& stray : {ack(0), ack(1), ack(3), rrq("f"), test::oack({})}) {
        EXPECT_FALSE(exchange(stray).has_value());
        EXPECT_EQ(conn().state, ConnState::DataSent);
        EXPECT_EQ(conn().blockNum, 2);
    }
    EXPECT_EQ(exchange(ack(2))->substr(0, 4), test::dataPacket(3, ""));
}

TEST_F(Transfer, BlockNumbersRollOverFrom65535To0) {
    const Bytes content = test::patternBytes(65537 * 8 + 3);
    dir.write("big", content);
    ASSERT_EQ(*exchange(rrq("big", "octet", {{"blksize", "8"}})), test::oack({{"blksize", "8"}}));
    Bytes received;
    std::uint16_t block = 1;
    for (auto reply = exchange(ack(0)); reply; reply = exchange(ack(block++))) {
        ASSERT_EQ(reply->substr(0, 4), test::dataPacket(block, ""));
        received += reply->substr(4);
    }
    EXPECT_EQ(block, 3) << "65538 blocks, the last one numbered 2 again";
    EXPECT_EQ(received, content);
}

} // namespace
} // namespace sorvel
