// The sockets every datagram of every transfer arrives on and every reply leaves from, one for
// each worker: handed over by systemd, or bound here, to "-listen"'s address or by default to
// IPv6's wildcard taking IPv4 too, on "-port" or the services database's tftp port.
#pragma once

#include "platform/socket.h"

#include <cstdint>

namespace sorvel {

// The exit statuses of a socket that cannot be had, as start-up has always given them.
constexpr int exitSocket = 1;
constexpr int exitNoService = 1;
constexpr int exitBind = 2;

// Creates and binds the socket as the settings say, and readies it: 0 with the socket in
// `sock`, or the exit status once the failure's line is printed.
[[nodiscard]] int bindServiceSocket(Socket& sock);

// Another worker's socket, bound as `first` is, the port shared: 0 with the socket in `sock`,
// or the exit status once the failure's line is printed.
[[nodiscard]] int bindSiblingSocket(Socket first, Socket& sock);

// Once every worker's socket is bound, has them all take datagrams. Until then the kernel's
// choice of socket for a client would change as each joined, and a transfer begun on one
// socket would have its acknowledgements reach another; a request dropped meanwhile is asked
// again, as any lost datagram is. 0, or the exit status once the failure's line is printed.
[[nodiscard]] int takeSharedPort(const Socket* sockets, std::uint32_t count);

// Readies the sockets systemd handed over: 0, or the exit status once the line is printed.
[[nodiscard]] int readyHandedSockets(const Socket* sockets, std::uint32_t count, HandedSocket kind);

} // namespace sorvel
