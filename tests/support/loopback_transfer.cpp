#include "support/loopback_transfer.h"

#include "protocol/session.h"
#include "state/config.h"

#include <cstring>

namespace sorvel::test {

void LoopbackTransfer::SetUp() {
    setDefaultConfig(serverConfig);
    serverConfig.verbose = true;
    std::strcpy(serverConfig.rootDir, dir.path().c_str());
    loop.setClients(serverConfig.clients);
}

void LoopbackTransfer::TearDown() {
    // serverConfig outlives the fixture, so the next test must not inherit a root that is about to
    // be removed.
    setDefaultConfig(serverConfig);
}

Datagrams LoopbackTransfer::request(const Bytes& datagram, std::uint32_t now) {
    static_cast<void>(loop.receive(datagram));
    DecodedPacket packet{};
    EXPECT_EQ(decodePacket(receiveSlot(conn()), packet, conn().client), Decode::Accepted);
    startTransfer(conn(), packet, now);
    return received(1);
}

Datagrams LoopbackTransfer::fromPeer(const Bytes& datagram, std::uint32_t now,
                                     std::size_t expected) {
    static_cast<void>(loop.receive(datagram));
    DecodedPacket packet{};
    handlePeerDatagram(conn(), packet, now);
    return received(expected);
}

Datagrams LoopbackTransfer::received(std::size_t expected) {
    Datagrams datagrams;
    // With `expected` 2, the first two reads wait up to a second each and later ones only look.
    while (auto datagram = loop.reply(datagrams.size() < expected ? 1000 : 0)) {
        datagrams.push_back(*datagram);
    }
    return datagrams;
}

} // namespace sorvel::test
