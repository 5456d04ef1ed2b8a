// Senders that lie: datagrams from port 0 or from an address with no route back, which a
// forger sends at will. None may end the server, nor take over or stall the transfers of the
// clients that really are there.
#include "e2e/raw_client.h"
#include "support/forged_sender.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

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

} // namespace
} // namespace sorvel::test
