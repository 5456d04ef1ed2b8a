// The fixture of the tests that play TFTP clients by hand: the real server over a root of
// small files, raw client sockets, and the console read as it comes.
#pragma once

#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {

class RawClientTest : public testing::Test {
  protected:
    // Starts the server with `args` over a root holding small, three, ten and thirty.
    void start(std::vector<std::string> args);

    void send(const Bytes& datagram, const UdpPeer& from) const;
    void send(const Bytes& datagram) const { send(datagram, client); }

    // The console from `mark` on, once `text` has appeared there.
    bool consoleShows(const std::string& text, std::size_t mark = 0, int timeoutMs = 5000) {
        return server->waitForOutput(text, timeoutMs, mark);
    }
    std::size_t mark() { return server->output().size(); }

    // Acknowledges `acked` and every block after it to the end of the file; the blocks'
    // bytes from acked + 1 on.
    Bytes downloadFrom(std::uint16_t acked, const UdpPeer& peer, std::size_t blockSize = 512);

    TempDir dir;
    UdpPeer client{"127.0.0.1"};
    std::unique_ptr<ServerProcess> server;
};

} // namespace sorvel::test
