// The retransmission timer against the clock: a silent peer's copies and the give-up come on
// time at any timeout, and no flood of other datagrams holds them back. Arrivals are the
// kernel's receive times, so the test's own wake-ups do not count.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sorvel::test {
namespace {

using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

const sockaddr_in serverAddress = tftpServerAddress();

long msBetween(WallClock::time_point from, WallClock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

struct SilentPeerTimes {
    std::vector<WallClock::time_point> copies; // the kernel's arrival of each copy of DATA 1
    WallClock::time_point givenUp;             // when the give-up line reached the console
};

// A client asks for a file and never answers: the four copies of DATA 1 and the give-up.
// The console is read all along, so a server that prints much never blocks on it.
SilentPeerTimes watchSilentPeer(ServerProcess& server, const UdpPeer& client, int timeoutMs,
                                const Bytes& request = rrq("small")) {
    SilentPeerTimes times;
    client.sendTo(serverAddress, request);
    const auto deadline = WallClock::now() + milliseconds(5 * timeoutMs + 3000);
    while (times.copies.size() < 4 && WallClock::now() < deadline) {
        WallClock::time_point arrived;
        if (client.receive(10, nullptr, &arrived).has_value()) {
            times.copies.push_back(arrived);
        }
        server.output();
    }
    const std::string line = "Timed out and transmit count exceeded. Resetting connection\n";
    while (server.output().find(line) == std::string::npos && WallClock::now() < deadline) {
        server.waitForOutput(line, 1);
    }
    times.givenUp = WallClock::now();
    EXPECT_NE(server.output().find(line), std::string::npos) << "no give-up";
    return times;
}

// Each copy and the give-up come `timeoutMs` after the copy before, no sooner and at most
// `lateMs` later.
void expectOnTime(const SilentPeerTimes& times, int timeoutMs, long lateMs) {
    ASSERT_EQ(times.copies.size(), 4u);
    for (std::size_t i = 1; i <= times.copies.size(); ++i) {
        const auto at = i < times.copies.size() ? times.copies[i] : times.givenUp;
        const long gap = msBetween(times.copies[i - 1], at);
        SCOPED_TRACE(i < times.copies.size() ? "copy " + std::to_string(i + 1) : "give-up");
        EXPECT_GE(gap, timeoutMs - 1);
        EXPECT_LE(gap, timeoutMs + lateMs);
    }
}

class Timer : public testing::TestWithParam<int> {
  protected:
    void start(const std::vector<std::string>& options) {
        dir.write("small", patternBytes(100));
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-root", dir.path()});
        server = std::make_unique<ServerProcess>(args);
        ASSERT_TRUE(server->waitUntilBound());
    }

    TempDir dir;
    UdpPeer client{"127.0.0.1"};
    std::unique_ptr<ServerProcess> server;
};

class Precision : public Timer {};

TEST_P(Precision, SilentPeersCopiesAndTheGiveUpComeWithin10MsOfTheirTimes) {
    const int seconds = GetParam();
    start({"-rtimeout", std::to_string(seconds)});
    expectOnTime(watchSilentPeer(*server, client, seconds * 1000), seconds * 1000, 10);
    EXPECT_EQ(server->interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, Precision, testing::Values(1, 7),
                         [](const auto& test) { return std::to_string(test.param) + "s"; });

// The client asks for a timeout of its own (RFC 2349): its transfer's copies and its give-up
// follow it, not the server's.
TEST_F(Timer, AClientsOwnTimeoutSetsItsTransfersTimer) {
    start({"-rtimeout", "3"});
    const Bytes request = rrq("small", "octet", {{"timeout", "1"}});
    expectOnTime(watchSilentPeer(*server, client, 1000, request), 1000, 10);
    EXPECT_EQ(server->interrupt(), 0);
}

class Flood : public Timer {};

// Another host sends a datagram every 0.3 ms for as long as the silent peer is watched.
TEST_P(Flood, FromAnotherHostHoldsNoRetransmissionBack) {
    start({"-rtimeout", "1", "-clients", std::to_string(GetParam())});
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const UdpPeer other("127.0.0.2");
        while (flooding) {
            other.sendTo(serverAddress, ack(7));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const SilentPeerTimes times = watchSilentPeer(*server, client, 1000);
    flooding = false;
    flood.join();
    expectOnTime(times, 1000, 20);
    EXPECT_EQ(server->interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, Flood, testing::Values(1, 4),
                         [](const auto& test) { return std::to_string(test.param) + "clients"; });

// A second client downloads, one ACK every 10 ms, while the first stays silent: the second's
// datagrams restart only its own timer.
TEST_F(Timer, EachTransferKeepsItsOwnTimer) {
    dir.write("long", patternBytes(2000 * 512 + 1));
    start({"-rtimeout", "1", "-clients", "2"});
    std::atomic<bool> downloading{true};
    std::atomic<int> blocks{0};
    std::thread other([&] {
        const UdpPeer busy("127.0.0.1");
        busy.sendTo(serverAddress, rrq("long"));
        while (downloading) {
            const auto data = busy.receive(1000);
            if (!data.has_value()) {
                return;
            }
            ++blocks;
            std::this_thread::sleep_for(milliseconds(10));
            busy.sendTo(serverAddress, ack(blockOf(*data)));
        }
    });
    const SilentPeerTimes times = watchSilentPeer(*server, client, 1000);
    downloading = false;
    other.join();
    expectOnTime(times, 1000, 20);
    EXPECT_GT(blocks.load(), 300) << "the other download went on all along";
    EXPECT_EQ(server->interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
