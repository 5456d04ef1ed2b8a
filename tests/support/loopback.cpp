#include "support/loopback.h"

namespace sorvel::test {

LoopbackConnection::LoopbackConnection() : conn(std::make_unique<Connection>()) {
    conn->sock = server.fd();
    conn->peer = client.address();
    conn->peerLen = sizeof conn->peer;
    resetConnection(*conn);
}

LoopbackConnection::~LoopbackConnection() {
    resetConnection(*conn);
}

} // namespace sorvel::test
