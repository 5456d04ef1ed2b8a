// Hostile input against a running server: over 100,000 malformed, oversized, out-of-place
// and deceitful datagrams from several ports and addresses, with real downloads between the
// bursts. Afterwards the server still runs, serves a clean download byte for byte, holds the
// descriptors and memory it held before, and never sent a byte of a file outside its root.
#include "e2e/harness.h"
#include "e2e/hostile_generator.h"
#include "platform/console_output.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

namespace sorvel::test {
namespace {

const std::string secretMarker = "OUTSIDE-THE-ROOT-7c1f";
const sockaddr_in serverAddress = tftpServerAddress();

class Hostile : public testing::Test {
  protected:
    void SetUp() override {
        // The secret lies beside the root, one ".." away from any name.
        base.write("secret", secretMarker + std::string(2000, 'S') + secretMarker);
        root = base.path() + "/root";
        mkdir(root.c_str(), 0755);
        base.write("root/small", patternBytes(1000));
        base.write("root/empty", "");
        base.write("root/sub/nested", patternBytes(3000, 7));
        big = patternBytes(300000, 3);
        base.write("root/big", big);
        mkfifo((root + "/fifo").c_str(), 0644);
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", root});
        ASSERT_TRUE(server->waitUntilBound());
        for (const char* address : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.9"}) {
            for (int i = 0; i < 2; ++i) {
                peers.push_back(std::make_unique<UdpPeer>(address));
            }
        }
    }

    // Sends `count` hostile datagrams in bursts, reading every reply.
    void attack(HostileGenerator& generator, int count) {
        for (int sent = 0; sent < count;) {
            for (int burst = 0; burst < 64 && sent < count; ++burst, ++sent) {
                peers[generator.pick(peers.size())]->sendTo(serverAddress, generator.next());
            }
            drainReplies(1);
            server->output();
        }
        ASSERT_TRUE(waitForEmptyReceiveQueue(69));
        drainReplies(20);
        datagramsSent += count;
    }

    void drainReplies(int timeoutMs) {
        for (auto& peer : peers) {
            while (auto reply = peer->receive(timeoutMs)) {
                ++repliesRead;
                if (reply->find(secretMarker) != std::string::npos ||
                    reply->find(std::string(64, 'S')) != std::string::npos) {
                    ++secretReplies;
                }
                timeoutMs = 0;
            }
        }
    }

    void downloadWithCurl(const std::string& label) {
        ASSERT_TRUE(waitForEmptyReceiveQueue(69));
        const CommandResult result = runCommand({"curl", "-sS", "--max-time", "30", "-o", label,
                                                 "--tftp-blksize", "1468", "tftp://127.0.0.1/big"},
                                                40000, out.path());
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(readWholeFile(out.file(label)) == big) << label << " differs";
        ++downloads;
    }

    TempDir base;
    TempDir out;
    std::string root;
    std::string big;
    std::unique_ptr<ServerProcess> server;
    std::vector<std::unique_ptr<UdpPeer>> peers;
    long datagramsSent = 0;
    long repliesRead = 0;
    long secretReplies = 0;
    int downloads = 0;
};

TEST_F(Hostile, ServerSurvivesUnchangedAndNeverLeavesItsRoot) {
    HostileGenerator generator(20261222);
    attack(generator, 3000); // warm-up: every slot has held a datagram of the largest size
    downloadWithCurl("warm-up");
    ASSERT_TRUE(waitUntilIdle(server->pid(), 69));
    const int descriptorsBefore = openDescriptors(server->pid());
    const long residentBefore = residentKiB(server->pid());
    const long anonymousBefore = anonymousResidentKiB(server->pid());

    for (int round = 0; round < 5; ++round) {
        attack(generator, 20000);
        downloadWithCurl("round-" + std::to_string(round));
    }

    ASSERT_TRUE(waitUntilIdle(server->pid(), 69));
    const int descriptorsAfter = openDescriptors(server->pid());
    const long residentAfter = residentKiB(server->pid());
    const long anonymousAfter = anonymousResidentKiB(server->pid());
    std::printf("hostile: %ld datagrams, %ld replies read, %d clean downloads; descriptors %d -> "
                "%d; resident %ld KiB -> %ld KiB, of it its own %ld KiB -> %ld KiB\n",
                datagramsSent, repliesRead, downloads, descriptorsBefore, descriptorsAfter,
                residentBefore, residentAfter, anonymousBefore, anonymousAfter);
    EXPECT_GE(datagramsSent, 100000);
    EXPECT_EQ(secretReplies, 0) << "bytes of a file outside the root were sent";
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    // The console's buffer, reserved whole at start-up, is touched as far as the most lines
    // ever waited at once; beyond it, nothing may grow.
    const long consoleKiB = static_cast<long>(consoleBufferCapacity / 1024);
    EXPECT_LE(anonymousAfter, anonymousBefore + 64 + consoleKiB) << "resident memory grew";
    EXPECT_EQ(server->interrupt(), 0) << "the server still ran and stops cleanly";
}

// Names, modes and ERROR messages that hold a newline, a carriage return, an escape sequence
// or a quote write no line of their own into the console: every event is one line, no control
// byte but the line ends reaches it, and a summary still parses into its own fields.
TEST(Names, ADatagramWritesNoLinesOfTheConsole) {
    TempDir root;
    root.write("it's", patternBytes(100));
    ServerProcess server({"-summary", "-clients", "4", "-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    const UdpPeer client;
    const std::string forgedSummary = "x\nSummary: client=192.0.2.1:1 file='y' result=finished";
    for (const std::string& name :
         {forgedSummary, std::string("z\rTFTPD stopped succesfully"), std::string("\x1b[2J\x1b[H"),
          std::string("a\x7f"
                      "b")}) {
        client.sendTo(serverAddress, rrq(name));
        ASSERT_TRUE(client.receive(2000).has_value()) << "no ERROR for a missing file";
    }
    client.sendTo(serverAddress, rrq("probe", "oct\net"));
    client.sendTo(serverAddress, rrq("it's"));
    ASSERT_TRUE(client.receive(2000).has_value());
    client.sendTo(serverAddress, ack(1));
    // The forged name echoes "result=finished" too; only the real summary goes on to its bytes.
    ASSERT_TRUE(server.waitForOutput("result=finished bytes="));
    EXPECT_EQ(server.interrupt(), 0);

    const std::string& console = server.output();
    for (const char c : console) {
        EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f')
            << "a control byte reached the console";
    }
    std::size_t summaries = 0;
    std::size_t stopLines = 0;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        stopLines += line.starts_with("TFTPD stopped succesfully") ? 1u : 0u;
        if (line.starts_with("Summary: ")) {
            ++summaries;
            EXPECT_NE(line.find("file='" + root.path() + "/it\\x27s' result=finished "),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(summaries, 1u) << console;
    EXPECT_EQ(stopLines, 1u) << "the real one alone";
    const std::string prefix = "[" + addressOf(client) + "] ";
    for (const char* line :
         {"RRQ for file 'x\\x0aSummary: client=192.0.2.1:1 file='y' result=finished' with mode "
          "'B'",
          "RRQ for file 'z\\x0dTFTPD stopped succesfully' with mode 'B'",
          "RRQ for file '\\x1b[2J\\x1b[H' with mode 'B'", "RRQ for file 'a\\x7fb' with mode 'B'",
          "Unknown transfer type: oct\\x0aet"}) {
        EXPECT_NE(console.find(prefix + line + "\n"), std::string::npos) << line << "\n" << console;
    }
}

} // namespace
} // namespace sorvel::test
