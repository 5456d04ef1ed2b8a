// Hostile input against a running server: over 100,000 malformed, oversized, out-of-place
// and deceitful datagrams from several ports and addresses, with real downloads between the
// bursts. Afterwards the server still runs, serves a clean download byte for byte, holds the
// descriptors and memory it held before, and never sent a byte of a file outside its root.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

namespace sorvel::test {
namespace {

const std::string secretMarker = "OUTSIDE-THE-ROOT-7c1f";
const sockaddr_in serverAddress = loopbackAddress("127.0.0.1", 69);

// Makes one hostile datagram of a random kind.
class HostileGenerator {
  public:
    explicit HostileGenerator(unsigned seed) : random_(seed) {}

    Bytes next() {
        switch (pick(10)) {
        case 0:
            return randomBytes(pick(600));
        case 1:
            return opcodeWithTail();
        case 2:
            return requestWithStrings();
        case 3:
            return rrq(hostileName(), pickOf(modes));
        case 4:
            return rrq(pickOf(servedNames), "octet", {{"blksize", pickOf(blksizes)}});
        case 5:
            return rrq(pickOf(servedNames), "octet", {{"tsize", pickOf(tsizes)}});
        case 6:
            return shortOrLongError();
        case 7:
            return ack(static_cast<std::uint16_t>(pick(4) == 0 ? random_() : pick(4)));
        case 8:
            return randomBytes(pick(20) == 0 ? 65507 : pick(3000));
        default:
            return rrq(pickOf(servedNames), pickOf(modes), {{"tsize", "0"}, {"blksize", "8"}});
        }
    }

    std::size_t pick(std::size_t bound) { return random_() % bound; }

  private:
    template <typename T, std::size_t N>
    const T& pickOf(const T (&choices)[N]) {
        return choices[pick(N)];
    }

    Bytes randomBytes(std::size_t size) {
        Bytes bytes(size, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(random_());
        }
        return bytes;
    }

    Bytes opcodeWithTail() {
        static const unsigned opcodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 256};
        const unsigned opcode = pickOf(opcodes);
        Bytes bytes{static_cast<char>(opcode >> 8), static_cast<char>(opcode & 0xff)};
        return bytes + randomBytes(pick(6));
    }

    // 0 to 30 strings, the last with or without its zero byte, sometimes trailing bytes.
    Bytes requestWithStrings() {
        Bytes bytes("\0\1", 2);
        const std::size_t strings = pick(31);
        for (std::size_t i = 0; i < strings; ++i) {
            bytes += pick(3) == 0 ? pickOf(optionNames) : randomPrintable(pick(12));
            bytes += '\0';
        }
        if (pick(2) == 0 && !bytes.empty()) {
            bytes.pop_back();
        }
        if (pick(4) == 0) {
            bytes += randomBytes(1 + pick(8));
        }
        return bytes;
    }

    Bytes randomPrintable(std::size_t size) {
        Bytes bytes(size, 'a');
        for (auto& byte : bytes) {
            byte = static_cast<char>('!' + pick(94));
        }
        return bytes;
    }

    std::string hostileName() {
        static const std::size_t lengths[] = {79, 80, 300, 5000};
        switch (pick(5)) {
        case 0:
            return std::string(pickOf(lengths), 'n');
        case 1: {
            Bytes name = randomBytes(1 + pick(30));
            for (auto& byte : name) {
                byte = byte == '\0' ? '\xff' : byte; // control bytes and 0xFF, no zero
            }
            return name;
        }
        default:
            return pickOf(escapes);
        }
    }

    Bytes shortOrLongError() {
        switch (pick(3)) {
        case 0:
            return Bytes("\0\5\0\1", 2 + pick(3));
        case 1:
            return errorPacket(static_cast<std::uint16_t>(random_()), std::string(65000, 'e'));
        default:
            return errorPacket(static_cast<std::uint16_t>(random_()), randomPrintable(pick(90)));
        }
    }

    static constexpr const char* modes[] = {"octet", "NETASCII", "mail", "binary", "", "octet "};
    static constexpr const char* servedNames[] = {"small",      "big", "empty",
                                                  "sub/nested", "sub", "fifo"};
    static constexpr const char* optionNames[] = {"tsize", "blksize", "TSIZE", "timeout"};
    static constexpr const char* blksizes[] = {"7",
                                               "8",
                                               "9",
                                               "65463",
                                               "65464",
                                               "65465",
                                               "0",
                                               "-1",
                                               "-8",
                                               "4294967304",
                                               "18446744073709551624",
                                               "99999999999999999999999999",
                                               "",
                                               "0x10",
                                               " 512"};
    static constexpr const char* tsizes[] = {"0", "99999999999999999999999999999", "-5", "lots",
                                             ""};
    static constexpr const char* escapes[] = {"../secret",
                                              "..",
                                              "../../secret",
                                              "sub/../../secret",
                                              "..\\secret",
                                              "sub\\..\\..\\secret",
                                              "/etc/passwd",
                                              "/proc/self/environ",
                                              "//../secret",
                                              "sub/..",
                                              "./../secret",
                                              "\\..\\secret",
                                              "%2e%2e/secret",
                                              "",
                                              "/",
                                              "sub/",
                                              "fifo",
                                              "/dev/zero"};

    std::mt19937 random_;
};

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
    const int descriptorsBefore = openDescriptors(server->pid());
    const long residentBefore = residentKiB(server->pid());

    for (int round = 0; round < 5; ++round) {
        attack(generator, 20000);
        downloadWithCurl("round-" + std::to_string(round));
    }

    const int descriptorsAfter = openDescriptors(server->pid());
    const long residentAfter = residentKiB(server->pid());
    std::printf("hostile: %ld datagrams, %ld replies read, %d clean downloads; descriptors %d -> "
                "%d; resident %ld KiB -> %ld KiB\n",
                datagramsSent, repliesRead, downloads, descriptorsBefore, descriptorsAfter,
                residentBefore, residentAfter);
    EXPECT_GE(datagramsSent, 100000);
    EXPECT_EQ(secretReplies, 0) << "bytes of a file outside the root were sent";
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    EXPECT_LE(residentAfter, residentBefore + 64) << "resident memory grew";
    EXPECT_EQ(server->interrupt(), 0) << "the server still ran and stops cleanly";
}

} // namespace
} // namespace sorvel::test
