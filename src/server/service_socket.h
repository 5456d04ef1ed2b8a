// The one socket every datagram of every transfer arrives on and every reply leaves from:
// handed over by systemd, or bound here, to "-listen"'s address or by default to IPv6's
// wildcard taking IPv4 too, on "-port" or the services database's tftp port.
#pragma once

#include "platform/socket.h"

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

// Readies the socket systemd handed over: 0, or the exit status once the line is printed.
[[nodiscard]] int readyHandedSocket(Socket sock, HandedSocket kind);

} // namespace sorvel
