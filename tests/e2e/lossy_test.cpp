// A lossy link: a client that drops, duplicates and mixes stale copies into its ACKs gets
// every file byte for byte, and a transfer the server gives up on never ends for the
// client in what looks like a complete file.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

const sockaddr_in serverAddress = tftpServerAddress();

struct LossyResult {
    bool complete = false; // a short final block arrived in order
    Bytes data;
    int dropped = 0, duplicated = 0, stale = 0;
    int lostBlocks = 0;         // DATA blocks the link lost on their way to a windowed client
    int mostCopiesOfABlock = 0; // of one DATA block, as the client received them
};

// A client over a bad link. An ACK is dropped, sent twice, or preceded by an ACK for an
// older block; a lost ACK is sent again after 60 to 120 ms without news, as real clients do
// (beyond the server's echo window, so the repetition is a request). Lock-step, or with a
// window (RFC 7440): then one block in twenty is lost on its way in too, and the client
// acknowledges the last block of each window, or the last block it holds in order when one
// is missing.
class LossyClient {
  public:
    LossyClient(unsigned seed, std::size_t blockSize, unsigned windowSize = 1)
        : random_(seed), blockSize_(blockSize), windowSize_(windowSize) {}

    LossyResult fetch(const std::string& name, int silentAfterBlock = -1) {
        LossyResult result;
        UdpPeer peer;
        std::vector<std::pair<std::string, std::string>> options{
            {"blksize", std::to_string(blockSize_)}, {"tsize", "0"}};
        if (windowSize_ > 1) {
            options.emplace_back("windowsize", std::to_string(windowSize_));
        }
        peer.sendTo(serverAddress, rrq(name, "octet", options));
        std::uint16_t expected = 1;
        unsigned sinceAck = 0;
        bool gapAnswered = false;
        Bytes lastAck;
        auto lastNews = Clock::now();
        std::map<std::uint16_t, int> copies;
        // With "-rtimeout 1" a server that still serves sends something every second.
        while (Clock::now() - lastNews < std::chrono::seconds(3)) {
            auto datagram = peer.receive(static_cast<int>(60 + random_() % 61));
            if (datagram && (*datagram)[1] == 3) {
                const int count = ++copies[blockOf(*datagram)];
                result.mostCopiesOfABlock = std::max(result.mostCopiesOfABlock, count);
                if (windowSize_ > 1 && random_() % 20 == 0) {
                    ++result.lostBlocks;
                    continue;
                }
            }
            if (!datagram) {
                if (!lastAck.empty() && silentAfterBlock < 0) {
                    peer.sendTo(serverAddress, lastAck);
                }
                continue;
            }
            lastNews = Clock::now();
            const bool isOack = (*datagram)[1] == 6 && expected == 1;
            const bool isNextBlock = (*datagram)[1] == 3 && blockOf(*datagram) == expected;
            if (!isOack && !isNextBlock) {
                // A block past a missing one: the window is acknowledged up to the gap, once.
                const bool ahead =
                    (*datagram)[1] == 3 &&
                    static_cast<std::uint16_t>(blockOf(*datagram) - expected) < windowSize_;
                if (windowSize_ > 1 && ahead && !gapAnswered && !lastAck.empty()) {
                    gapAnswered = true;
                    sinceAck = 0;
                    sendLossy(peer, lastAck, static_cast<std::uint16_t>(expected - 1), result);
                }
                continue; // else a duplicate of a block already taken
            }
            std::uint16_t acked = 0;
            if (isNextBlock) {
                result.data += datagram->substr(4);
                acked = expected++;
                if (datagram->size() - 4 < blockSize_) {
                    result.complete = true;
                    sendLossy(peer, ack(acked), acked, result);
                    return result;
                }
            }
            lastAck = ack(acked);
            gapAnswered = false;
            if (isNextBlock && windowSize_ > 1 && ++sinceAck < grantedWindow_) {
                continue; // the window is not over yet
            }
            if (isOack) {
                grantedWindow_ = grantedWindow(*datagram);
            }
            sinceAck = 0;
            if (silentAfterBlock >= 0 && acked == silentAfterBlock) {
                continue; // the client stops answering, the server must give up
            }
            sendLossy(peer, lastAck, acked, result);
        }
        return result;
    }

  private:
    // The windowsize an OACK grants, 1 when it grants none.
    static unsigned grantedWindow(const Bytes& oack) {
        const auto at = oack.find(std::string("windowsize\0", 11));
        return at == std::string::npos ? 1u
                                       : static_cast<unsigned>(std::stoul(oack.substr(at + 11)));
    }

    void sendLossy(const UdpPeer& peer, const Bytes& packet, std::uint16_t acked,
                   LossyResult& result) {
        const auto roll = static_cast<unsigned>(random_() % 100);
        if (roll < 15) {
            ++result.dropped;
            return;
        }
        if (roll < 20 && acked >= 2) {
            ++result.stale;
            peer.sendTo(serverAddress, ack(static_cast<std::uint16_t>(acked - 2)));
        }
        peer.sendTo(serverAddress, packet);
        if (roll >= 20 && roll < 30) {
            ++result.duplicated;
            peer.sendTo(serverAddress, packet);
        }
    }

    std::mt19937 random_;
    std::size_t blockSize_;
    unsigned windowSize_;
    unsigned grantedWindow_ = 1;
};

class Lossy : public testing::Test {
  protected:
    void SetUp() override {
        content = patternBytes(200000, 11);
        dir.write("firmware.bin", content);
        server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-rtimeout", "1", "-root", dir.path()});
        ASSERT_TRUE(server->waitUntilBound());
    }

    TempDir dir;
    std::string content;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Lossy, EveryFileArrivesWholeAtSeveralBlockSizes) {
    for (std::size_t blockSize : {512u, 1468u, 8192u}) {
        SCOPED_TRACE(blockSize);
        LossyClient client(static_cast<unsigned>(blockSize), blockSize);
        const LossyResult result = client.fetch("firmware.bin");
        std::printf("lossy: blksize %zu: %d ACKs dropped, %d duplicated, %d stale; at most %d "
                    "copies of a block; %s\n",
                    blockSize, result.dropped, result.duplicated, result.stale,
                    result.mostCopiesOfABlock, result.complete ? "complete" : "incomplete");
        EXPECT_TRUE(result.complete);
        EXPECT_TRUE(result.data == content) << "the file differs";
        EXPECT_LE(result.mostCopiesOfABlock, 4);
        EXPECT_GT(result.dropped + result.duplicated + result.stale, 0);
    }
}

TEST_F(Lossy, EveryFileArrivesWholeThroughWindows) {
    for (const auto& [blockSize, windowSize] :
         {std::pair{512u, 4u}, {1468u, 16u}, {1468u, 32u}, {8192u, 7u}}) {
        SCOPED_TRACE(testing::Message() << "blksize " << blockSize << ", window " << windowSize);
        LossyClient client(blockSize + windowSize, blockSize, windowSize);
        const LossyResult result = client.fetch("firmware.bin");
        std::printf("lossy: blksize %u, window %u: %d blocks lost, %d ACKs dropped, %d "
                    "duplicated, %d stale; at most %d copies of a block; %s\n",
                    blockSize, windowSize, result.lostBlocks, result.dropped, result.duplicated,
                    result.stale, result.mostCopiesOfABlock,
                    result.complete ? "complete" : "incomplete");
        EXPECT_TRUE(result.complete);
        EXPECT_TRUE(result.data == content) << "the file differs";
        EXPECT_GT(result.lostBlocks + result.dropped + result.duplicated + result.stale, 0);
    }
}

// A client on a link that loses every second ACK it sends repeats its last ACK every 300 ms
// while nothing new comes; the link also loses the first four copies of block 5. The client
// asks for that block again and again, and is answered until it has it.
TEST_F(Lossy, AClientStillAskingIsAnsweredPastFourCopiesOfABlock) {
    const std::string ten = patternBytes(10 * 512 + 7, 5);
    dir.write("ten", ten);
    for (const char* timeout : {"1", "3"}) {
        SCOPED_TRACE(std::string("-rtimeout ") + timeout);
        server.reset(); // the port is the next server's alone
        server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-rtimeout", timeout, "-root", dir.path()});
        ASSERT_TRUE(server->waitUntilBound());
        const UdpPeer client;
        int sends = 0;
        const auto sendOverTheLink = [&](const Bytes& datagram) {
            if (++sends % 2 == 0) {
                client.sendTo(serverAddress, datagram);
            }
        };
        client.sendTo(serverAddress, rrq("ten"));
        Bytes received;
        Bytes lastAck;
        int lostCopiesOfBlock5 = 0;
        const auto end = Clock::now() + std::chrono::seconds(20);
        for (std::uint16_t expected = 1; Clock::now() < end;) {
            const auto data = client.receive(300);
            if (!data.has_value()) {
                if (!lastAck.empty()) {
                    sendOverTheLink(lastAck);
                }
                continue;
            }
            if (blockOf(*data) != expected || (expected == 5 && ++lostCopiesOfBlock5 <= 4)) {
                continue;
            }
            received += data->substr(4);
            lastAck = ack(expected++);
            sendOverTheLink(lastAck);
            if (data->size() < 516) {
                break;
            }
        }
        EXPECT_TRUE(received == ten) << received.size() << " bytes";
        EXPECT_EQ(server->output().find("transmit count exceeded"), std::string::npos)
            << server->output();
        EXPECT_EQ(server->interrupt(), 0);
    }
}

TEST_F(Lossy, TransferGivenUpIsNeverCompleteForTheClient) {
    LossyClient client(5, 512);
    const LossyResult result = client.fetch("firmware.bin", 40);
    EXPECT_FALSE(result.complete);
    EXPECT_LT(result.data.size(), content.size());
    EXPECT_TRUE(server->waitForOutput("Timed out and transmit count exceeded. Resetting "
                                      "connection\n"));
}

} // namespace
} // namespace sorvel::test
