// Senders that lie: datagrams from port 0 or from an address with no route back, which a
// forger sends at will. None may end the server, nor take over or stall the transfers of the
// clients that really are there.
#include "e2e/raw_client.h"
#include "support/forged_sender.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {
namespace {

class Forged : public RawClientTest {};

TEST_F(Forged, ARequestThatCannotBeAnsweredEndsNeitherTheServerNorTheRunningDownload) {
    const struct {
        const char* what;
        const char* source;
        std::uint16_t port;
        const char* line; // what the console says of it; "" for nothing at all
    } cases[] = {
        {"from port 0", "127.0.0.1", 0, ""},
        {"from an address with no route back", "198.51.100.7", 4000,
         "Ignoring RRQ from 198.51.100.7:4000: Network is unreachable\n"},
    };
    for (const std::string clients : {"1", "4"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", -clients " + clients);
            start({"-clients", clients});
            send(rrq("ten"));
            ASSERT_EQ(blockOf(*client.receive(2000)), 1);
            const auto before = mark();
            sendForged(c.source, c.port, tftpServerAddress(), rrq("small"));
            EXPECT_EQ(downloadFrom(1, client), patternBytes(10 * 512 + 7).substr(512))
                << "the running download was lost";
            if (*c.line != '\0') {
                // One client at a time: no takeover for it. Many: an entry of its own, whose
                // failed send ends only that entry.
                EXPECT_TRUE(consoleShows(
                    clients == "1" ? c.line : "sendto(): Network is unreachable\n", before));
            }
            EXPECT_EQ(server->output().find("Unexpected remote address change", before),
                      std::string::npos);
            EXPECT_EQ(server->interrupt(), 0) << "the server did not run on";
        }
    }
}

// A forger who never sees a reply asks from four addresses and then sends ACKs that move
// nothing on; one real client answers once and then only repeats itself. Newcomers get the
// forgers' entries after one timeout, and the stalled client's after two.
TEST_F(Forged, AcksThatMoveNothingOnHoldNoEntry) {
    start({"-clients", "4", "-rtimeout", "1"});
    std::vector<std::unique_ptr<UdpPeer>> forgers;
    for (int i = 2; i <= 4; ++i) {
        forgers.push_back(std::make_unique<UdpPeer>(("127.0.0." + std::to_string(i)).c_str()));
        send(rrq("ten"), *forgers.back());
    }
    send(rrq("ten"), client);
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    send(ack(1), client); // the one acknowledgement the stalled client sends
    ASSERT_EQ(blockOf(*client.receive(2000)), 2);
    const auto started = std::chrono::steady_clock::now();
    const auto moveNothingOnUntil = [&](std::chrono::milliseconds sinceStart) {
        while (std::chrono::steady_clock::now() - started < sinceStart) {
            for (const auto& forger : forgers) {
                send(ack(0), *forger); // block 1 is in flight: ACK 0 acknowledges nothing
            }
            send(ack(0), client);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    moveNothingOnUntil(std::chrono::milliseconds(1200));

    std::vector<std::unique_ptr<UdpPeer>> newcomers;
    for (int i = 0; i < 4; ++i) {
        newcomers.push_back(std::make_unique<UdpPeer>("127.0.0.9"));
    }
    auto before = mark();
    for (int i = 0; i < 3; ++i) {
        UdpPeer& newcomer = *newcomers[static_cast<std::size_t>(i)];
        send(rrq("ten"), newcomer);
        const auto first = newcomer.receive(2000);
        ASSERT_TRUE(first.has_value()) << "newcomer " << i << " got no entry";
        EXPECT_EQ(blockOf(*first), 1);
        send(ack(1), newcomer); // it answers, and stays
        EXPECT_EQ(blockOf(*newcomer.receive(2000)), 2);
        EXPECT_TRUE(consoleShows(
            ", which never answered, for a request from " + addressOf(newcomer) + "\n", before));
    }
    UdpPeer& last = *newcomers[3];
    send(rrq("three"), last);
    EXPECT_TRUE(
        consoleShows("Ignoring RRQ from " + addressOf(last) + ": 4 transfers under way\n", before))
        << "the stalled client lost its entry within two timeouts";

    moveNothingOnUntil(std::chrono::milliseconds(2300));
    before = mark();
    send(rrq("three"), last);
    EXPECT_TRUE(consoleShows("Dropping transfer to " + addressOf(client) +
                                 ", which stopped answering, for a request from " +
                                 addressOf(last) + "\n",
                             before));
    EXPECT_EQ(downloadFrom(0, last), patternBytes(1500));
}

} // namespace
} // namespace sorvel::test
