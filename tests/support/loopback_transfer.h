// The fixture of the tests that drive one transfer's rules in milliseconds: a loopback
// connection over a temporary root, the datagrams of its peer handed over as the receive loop
// hands them, and every reply read back from the client's socket. Nothing sleeps.
#pragma once

#include "protocol/packet.h"
#include "state/connection.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sorvel::test {

using Datagrams = std::vector<Bytes>;

class LoopbackTransfer : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A read request from the peer at `now`, decoded and handed to a closed entry, as the loop
    // hands a newcomer's request over; gives what the client then has.
    Datagrams request(const Bytes& datagram, std::uint32_t now);

    // A datagram from the peer at `now`, as the loop hands it over once it has adopted it;
    // gives what the client then has.
    Datagrams fromPeer(const Bytes& datagram, std::uint32_t now, std::size_t expected = 0);

    // Every datagram that reached the client. A datagram sent on loopback is queued at the
    // client before the send returns, so nothing is waited for but the `expected` first ones.
    Datagrams received(std::size_t expected = 0);

    Connection& conn() { return *loop.conn; }

    TempDir dir;
    LoopbackConnection loop;
};

} // namespace sorvel::test
