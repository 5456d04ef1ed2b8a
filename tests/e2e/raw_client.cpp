#include "e2e/raw_client.h"

namespace sorvel::test {

void RawClientTest::start(std::vector<std::string> args) {
    dir.write("small", patternBytes(100));
    dir.write("three", patternBytes(1500)); // blocks of 512, 512 and 476 bytes
    dir.write("thirty", patternBytes(30 * 512 - 12));
    dir.write("ten", patternBytes(10 * 512 + 7));
    args.insert(args.end(), {"-root", dir.path()});
    server.reset(); // a server still running holds the port, which is the next one's alone
    server = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server->waitUntilBound());
}

void RawClientTest::send(const Bytes& datagram, const UdpPeer& from) const {
    from.sendTo(tftpServerAddress(), datagram);
}

Bytes RawClientTest::downloadFrom(std::uint16_t acked, const UdpPeer& peer, std::size_t blockSize) {
    Bytes received;
    for (std::uint16_t block = acked + 1;; ++block) {
        send(ack(static_cast<std::uint16_t>(block - 1)), peer);
        const auto data = peer.receive(2000);
        if (!data.has_value() || blockOf(*data) != block) {
            ADD_FAILURE() << "block " << block << " did not come";
            return received;
        }
        received += data->substr(4);
        // Only a short block ends the loop: "ten" is ten full blocks and then block 11 with 7
        // bytes.
        if (data->size() - 4 < blockSize) {
            send(ack(block), peer);
            return received;
        }
    }
}

} // namespace sorvel::test
