// Datagrams with a source of the test's choosing, as a forger who never sees a reply sends
// them: a raw socket that writes the IPv4 and UDP headers itself. Needs the right to open raw
// sockets, which a test has in its own user and network namespaces.
#pragma once

#include "support/udp_peer.h"

#include <cstdint>

namespace sorvel::test {

// Sends `payload` to `to` as a UDP datagram from `sourceAddress` and `sourcePort`, which
// may be port 0 or an address with no route back.
void sendForged(const char* sourceAddress, std::uint16_t sourcePort, const sockaddr_in& to,
                const Bytes& payload);

} // namespace sorvel::test
