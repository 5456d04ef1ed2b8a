// Windowed transfers (RFC 7440) driven in milliseconds: each case is a window in flight, an
// ACK and the time since the window went out, and what the client then receives. Replies
// are read from a real loopback socket, every DATA datagram of a window on its own.
#include "protocol/session.h"
#include "protocol/window.h"

#include "state/config.h"
#include "support/console_capture.h"
#include "support/loopback_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace sorvel {
namespace {

using test::ack;
using test::Bytes;
using test::Datagrams;
using test::dataPacket;
using test::rrq;

constexpr std::uint32_t started = 1000; // the request, answered with the OACK
constexpr std::uint32_t opened = 1010;  // ACK 0, answered with the first window

class Window : public test::LoopbackTransfer {
  protected:
    void serve(const std::string& name, const Bytes& bytes) {
        dir.write(name, bytes);
        content = bytes;
    }

    // Asks for `name` with a window of `windowsize` blocks of `blksize` bytes; gives the
    // first window, drawn by ACK 0.
    Datagrams open(const std::string& name, const std::string& windowsize,
                   const std::string& blksize = "512") {
        const Datagrams oack = request(
            rrq(name, "octet", {{"blksize", blksize}, {"windowsize", windowsize}}), started);
        EXPECT_EQ(oack, Datagrams{test::oack(
                            {{"blksize", blksize}, {"windowsize", std::to_string(grant())}})});
        const std::size_t blocksInFile = content.size() / std::stoul(blksize) + 1;
        return fromPeer(ack(0), opened, std::min<std::size_t>(grant(), blocksInFile));
    }
    std::uint16_t grant() const { return loop.conn->window.size; }

    // The DATA datagrams of blocks [first, last] of the file served, counted from 1; their
    // headers carry the block numbers as they roll over.
    Datagrams blocks(std::size_t first, std::size_t last, std::size_t blockSize = 512) const {
        Datagrams datagrams;
        for (std::size_t block = first; block <= last; ++block) {
            const std::size_t at = (block - 1) * blockSize;
            datagrams.push_back(
                dataPacket(static_cast<std::uint16_t>(block),
                           content.substr(std::min(at, content.size()), blockSize)));
        }
        return datagrams;
    }

    // What a client keeps of a transfer: the data of the whole blocks in order, and the
    // datagram that ended it, the short last block or an ERROR.
    struct Outcome {
        Bytes whole;
        Bytes last;
    };

    // Acknowledges the last block of every window until a datagram is not a whole DATA
    // block. Each ACK has a time of its own, so a reply sent is known by its time.
    Outcome acknowledgeToTheEnd(Datagrams window, std::size_t blockSize) {
        Outcome outcome;
        for (std::uint32_t now = opened + 1; !window.empty(); ++now) {
            for (const Bytes& datagram : window) {
                if (datagram.substr(0, 2) != Bytes("\x00\x03", 2) ||
                    datagram.size() != blockSize + 4) {
                    outcome.last = datagram;
                    return outcome;
                }
                outcome.whole += datagram.substr(4);
            }
            static_cast<void>(loop.receive(ack(test::blockOf(window.back()))));
            DecodedPacket packet{};
            handlePeerDatagram(conn(), packet, now);
            std::size_t coming = 0;
            if (conn().lastSentMs == now) {
                coming = conn().state == ConnState::DataSent
                             ? static_cast<std::size_t>(conn().window.end - conn().window.first)
                             : 1;
            }
            window = received(coming);
        }
        return outcome;
    }

    Bytes content;
};

TEST_F(Window, AcksOfAWindowInFlight) {
    serve("twenty", test::patternBytes(20 * 512 + 100));
    const struct {
        const char* what;
        Bytes datagram;
        std::uint32_t msAfterTheWindow;
        std::size_t firstBlock, lastBlock; // what the client gets; 0, 0 for nothing
        std::uint32_t transmitsAfter;
    } cases[] = {
        {"an echo of the ACK that drew it, inside the echo window", ack(0), 10, 0, 0, 1},
        {"the same past the echo window resends the stored window", ack(0), 50, 1, 4, 2},
        {"the ACK of its last block draws the next window", ack(4), 5, 5, 8, 1},
        {"an ACK inside it draws a window from the block after", ack(2), 5, 3, 6, 1},
        {"an ACK of a block not sent yet changes nothing", ack(5), 5, 0, 0, 1},
        {"an ACK older than the window changes nothing", ack(65535), 5, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(open("twenty", "4"), blocks(1, 4));
        test::ConsoleCapture console;
        const std::size_t expected = c.firstBlock == 0 ? 0 : c.lastBlock - c.firstBlock + 1;
        const Datagrams got = fromPeer(c.datagram, opened + c.msAfterTheWindow, expected);
        EXPECT_EQ(got, c.firstBlock == 0 ? Datagrams{} : blocks(c.firstBlock, c.lastBlock));
        EXPECT_EQ(conn().transmitCount, c.transmitsAfter);
        EXPECT_EQ(conn().state, ConnState::DataSent);
        if (c.firstBlock == 0) {
            EXPECT_NE(console.text().find("because last blockNum=4\n"), std::string::npos);
        }
        resetConnection(conn());
    }
}

TEST_F(Window, TimeoutsAndRepeatsResendTheStoredWindowUpToTheLimit) {
    serve("twenty", test::patternBytes(20 * 512 + 100));
    ASSERT_EQ(open("twenty", "4"), blocks(1, 4));
    ASSERT_EQ(fromPeer(ack(2), opened + 5, 4), blocks(3, 6));
    // The window from block 3 is pending: every copy is the stored bytes, from block 3 on.
    handleTimeout(conn(), opened + 3005);
    EXPECT_EQ(received(4), blocks(3, 6));
    EXPECT_EQ(fromPeer(ack(2), opened + 3100, 4), blocks(3, 6));
    handleTimeout(conn(), opened + 6100);
    EXPECT_EQ(received(4), blocks(3, 6));
    // Asked for, it goes out until eight transmissions in all.
    std::uint32_t now = opened + 6100;
    for (std::uint32_t transmission = 5; transmission <= maxTransmitsAsked; ++transmission) {
        EXPECT_EQ(fromPeer(ack(2), now += 100, 4), blocks(3, 6)) << transmission;
    }
    test::ConsoleCapture console;
    EXPECT_EQ(fromPeer(ack(2), now + 100), Datagrams{});
    EXPECT_EQ(console.text(), "Retransmit requested but transmit count exceeded. Resetting "
                              "connection\n"
                              "Ignoring not RRQ/WRQ packet on closed connection\n");
    EXPECT_EQ(conn().state, ConnState::Closed);
}

// Acknowledges the last block of every window to the end, and checks each window.
TEST_F(Window, WholeFilesWindowByWindow) {
    const struct {
        const char* what;
        std::size_t size;
        const char* blksize;
        const char* windowsize;
        std::vector<std::size_t> windowSizes; // blocks in each window, in order
    } cases[] = {
        {"a final window shorter than granted", 10 * 512 + 7, "512", "4", {4, 4, 3}},
        {"an exact multiple: the empty last block closes a window alone",
         8 * 512,
         "512",
         "4",
         {4, 4, 1}},
        {"a window larger than the file", 3 * 1468 - 1, "1468", "16", {3}},
        {"an empty file", 0, "512", "8", {1}},
        {"blocks of 8192 in windows of 16", 20 * 8192 + 1, "8192", "16", {16, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve("f", test::patternBytes(c.size, static_cast<unsigned>(c.size)));
        const std::size_t blockSize = std::stoul(c.blksize);
        Datagrams window = open("f", c.windowsize, c.blksize);
        std::size_t next = 1;
        for (std::size_t i = 0; i < c.windowSizes.size(); ++i) {
            const std::size_t size = c.windowSizes[i];
            EXPECT_EQ(window, blocks(next, next + size - 1, blockSize));
            next += size;
            const std::size_t following = i + 1 < c.windowSizes.size() ? c.windowSizes[i + 1] : 0;
            window = fromPeer(ack(static_cast<std::uint16_t>(next - 1)), opened, following);
        }
        EXPECT_EQ(window, Datagrams{}) << "nothing after the last window";
        EXPECT_EQ(conn().state, ConnState::Closed) << "the last ACK ends the transfer";
    }
}

TEST_F(Window, BlockNumbersRollOverInsideAWindow) {
    // Blocks of 8 bytes, 65601 of them. After an ACK of block 16, windows start at 17 + 32k,
    // so block 65536, which goes out as 0, lies in the middle of the window from 65521.
    serve("big", test::patternBytes(65600 * 8 + 3));
    ASSERT_EQ(open("big", "32", "8").size(), 32u);
    ASSERT_EQ(fromPeer(ack(16), opened, 32).size(), 32u);
    for (std::size_t first = 17; first < 65489; first += 32) {
        ASSERT_EQ(fromPeer(ack(static_cast<std::uint16_t>(first + 31)), opened, 32).size(), 32u);
    }
    const Datagrams across = fromPeer(ack(65520), opened, 32);
    EXPECT_EQ(across, blocks(65521, 65552, 8));
    EXPECT_EQ(test::blockOf(across[14]), 65535);
    EXPECT_EQ(test::blockOf(across[15]), 0);
    EXPECT_EQ(fromPeer(ack(16), opened, 32), blocks(65553, 65584, 8));
    EXPECT_EQ(fromPeer(ack(48), opened, 17), blocks(65585, 65601, 8)) << "the last, shorter";
    EXPECT_TRUE(fromPeer(ack(65), opened).empty());
    EXPECT_EQ(conn().state, ConnState::Closed);
}

TEST_F(Window, AReadErrorComesAsAnErrorWhenAWindowNeedsTheBytes) {
    // More blocks than the first read stores; every read after it fails. The windows of what
    // it stored go out whole, the last of them as far as the blocks go, and the ACK of that
    // one draws the ERROR.
    const std::size_t stored = blocksPerRead(512);
    serve("big", test::patternBytes((stored + 40) * 512));
    Datagrams first = open("big", "4");
    ASSERT_EQ(first, blocks(1, 4));
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(dup2(directory, conn().file), conn().file);
    close(directory);
    test::ConsoleCapture console;
    const Outcome outcome = acknowledgeToTheEnd(first, 512);
    EXPECT_TRUE(outcome.whole == content.substr(0, stored * 512)) << "the blocks before differ";
    EXPECT_EQ(outcome.last, test::errorPacket(0, "Cannot read " + dir.file("big")));
    EXPECT_NE(console.text().find("    cannot read " + dir.file("big") + "\n"), std::string::npos);
    EXPECT_EQ(conn().state, ConnState::Closed);
    EXPECT_EQ(conn().file, noFile);
}

// What a transfer sends of a file that changes while it is served: the file as it was when
// it was opened, or, where it no longer holds that, the whole blocks before and an ERROR,
// never a short block that a client would keep as the end of a complete file.
TEST_F(Window, ATransferServesTheFileAsItWasWhenOpened) {
    enum class Change { Cut, Grow, FailReads };
    const struct {
        const char* what;
        const char* blksize;
        const char* windowsize; // "1": lock-step
        std::size_t size;
        Change change;
        std::size_t changedSize; // Cut: the size left; Grow: the size after
        std::size_t wholeBytes;  // the file data that arrives in whole blocks
        bool error;              // then an ERROR; else the last, short block of the original
    } cases[] = {
        {"cut, lock-step", "512", "1", 300000, Change::Cut, 200000, 390 * 512, true},
        {"cut, windows of 8", "512", "8", 300000, Change::Cut, 200000, 390 * 512, true},
        {"cut to a whole block", "512", "4", 300000, Change::Cut, 400 * 512, 400 * 512, true},
        {"grown, lock-step", "512", "1", 5 * 512 + 7, Change::Grow, 50000, 5 * 512, false},
        {"grown, windows of 4", "512", "4", 8 * 512, Change::Grow, 50000, 8 * 512, false},
        {"a read error inside a window of 5 blocks of 8192", "8192", "5", 200 * 8192,
         Change::FailReads, 0, blocksPerRead(8192) * 8192, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes original = test::patternBytes(c.size, static_cast<unsigned>(c.size));
        serve("f", original);
        const std::size_t blockSize = std::stoul(c.blksize);
        Datagrams window;
        if (std::string(c.windowsize) == "1") {
            ASSERT_EQ(request(rrq("f", "octet", {{"blksize", c.blksize}}), started).size(), 1u);
            window = fromPeer(ack(0), opened, 1);
        } else {
            window = open("f", c.windowsize, c.blksize);
        }
        // The first read has filled the store by now; the change comes after it.
        const std::string path = dir.file("f");
        if (c.change == Change::Cut) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.changedSize)), 0);
        } else if (c.change == Change::Grow) {
            dir.write("f", original + test::patternBytes(c.changedSize - c.size, 77));
        } else {
            const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_EQ(dup2(directory, conn().file), conn().file); // every later read fails
            close(directory);
        }
        const Outcome outcome = acknowledgeToTheEnd(window, blockSize);
        EXPECT_TRUE(outcome.whole == original.substr(0, c.wholeBytes)) << "the blocks differ";
        const Bytes expectedLast =
            c.error ? test::errorPacket(0, "Cannot read " + path)
                    : dataPacket(static_cast<std::uint16_t>(c.size / blockSize + 1),
                                 original.substr(c.wholeBytes));
        EXPECT_EQ(outcome.last, expectedLast);
        // An ERROR ends the transfer; the last block waits for its ACK.
        EXPECT_EQ(conn().state, c.error ? ConnState::Closed : ConnState::DataSent);
        resetConnection(conn());
    }
}

TEST_F(Window, VerboseLinesOfAWindow) {
    serve("f", test::patternBytes(3 * 512 + 10));
    test::ConsoleCapture console;
    ASSERT_EQ(open("f", "8").size(), 4u);
    EXPECT_EQ(console.text(), "<<       127.0.0.1: Read f\n"
                              "RRQ for file 'f' with mode 'B'\n"
                              "                   :blksize set to :512\n"
                              ">> : OACK: blksize=512\n"
                              "                   :windowsize set to :8\n"
                              ">> : OACK: windowsize=8\n"
                              "<<       127.0.0.1 :Ack block :0\n"
                              ">> : Data block: 1. Data size: 512\n"
                              ">> : Data block: 2. Data size: 512\n"
                              ">> : Data block: 3. Data size: 512\n"
                              ">> : Data block: 4. Data size: 10\n");
}

} // namespace
} // namespace sorvel
