// Which sockets, and their set-up. IPv6 unavailable (a kernel without it, or with it turned
// off) is no failure: the socket is then an IPv4 one, and -v says so in one line.
#include "server/service_socket.h"

#include "platform/address.h"
#include "platform/console_output.h"
#include "state/config.h"
#include "state/console.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

// What a socket() or bind() of IPv6 gives where the system has no IPv6 to offer.
bool meansNoIpv6(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

// The port the socket binds: "-port", or the services database's entry; false, with its
// line, when there is none.
bool servicePort(std::uint16_t& portNetworkOrder) {
    if (serverConfig.portNetworkOrder != 0) {
        portNetworkOrder = serverConfig.portNetworkOrder;
        return true;
    }
    if (lookupServicePort("tftp", "udp", portNetworkOrder)) {
        return true;
    }
    CONSOLE_LINE("The tftpd/udp protocol is not listed in the etc/services file\n");
    return false;
}

// Every datagram tells the local address it was sent to, so replies leave from it.
void readyForReplies(Socket sock, int family) {
    static_cast<void>(reportLocalAddresses(sock, family));
}

// Which socket of the port a bind is for: the first, or a sibling that shares its port.
enum class BindRole { First, Sibling };

// With several workers every one binds its own socket to the same address and port, each
// dropping what comes until the last is bound (see takeSharedPort). The first binds alone, so
// that a port another server holds fails to bind here as it does with one worker; only once
// it is bound does it let its siblings join.
int bindForWorkers(Socket sock, const PeerAddress& local, BindRole role) {
    const bool shared = serverConfig.workers > 1;
    if (shared && !dropDatagrams(sock)) {
        return -1;
    }
    if (role == BindRole::Sibling && !sharePort(sock)) {
        return -1;
    }
    if (bindSocket(sock, local) < 0) {
        return -1;
    }
    return shared && role == BindRole::First && !sharePort(sock) ? -1 : 0;
}

// Binds `sock` to `local` (on IPv6's wildcard taking IPv4 too) and readies it for replies;
// the "server bind()" line and status when the bind fails.
int bindForService(Socket sock, const PeerAddress& local, BindRole role = BindRole::First) {
    const int family = local.storage.ss_family;
    if (family == AF_INET6 && isWildcard(local)) {
        static_cast<void>(acceptBothFamilies(sock));
    }
    if (bindForWorkers(sock, local, role) < 0) {
        printSocketError("server bind()");
        return exitBind;
    }
    readyForReplies(sock, family);
    return 0;
}

int bindIpv4Wildcard(Socket& sock, std::uint16_t port) {
    sock = createUdpSocket(AF_INET);
    if (sock == invalidSocket) {
        printSocketError("server socket()");
        return exitSocket;
    }
    return bindForService(sock, ipv4Address(INADDR_ANY, port));
}

// The default: IPv6's wildcard, which takes IPv4 datagrams too; IPv4's where there is no
// IPv6.
int bindDualStack(Socket& sock) {
    sock = createUdpSocket(AF_INET6);
    int noIpv6 = sock == invalidSocket ? errno : 0; // why IPv6 cannot be had, 0 while it can
    if (noIpv6 != 0 && !meansNoIpv6(noIpv6)) {
        printSocketError("server socket()");
        return exitSocket;
    }
    std::uint16_t port = 0;
    if (!servicePort(port)) {
        return exitNoService;
    }
    if (noIpv6 == 0 && !acceptBothFamilies(sock)) {
        noIpv6 = errno;
    }
    if (noIpv6 == 0) {
        if (bindForWorkers(sock, ipv6AnyAddress(port), BindRole::First) == 0) {
            readyForReplies(sock, AF_INET6);
            return 0;
        }
        if (!meansNoIpv6(errno)) {
            printSocketError("server bind()");
            return exitBind;
        }
        noIpv6 = errno;
    }
    if (serverConfig.verbose) {
        CONSOLE_LINE("IPv6 is unavailable (%s): serving IPv4 only\n", std::strerror(noIpv6));
    }
    if (sock != invalidSocket) {
        closeSocket(sock);
    }
    return bindIpv4Wildcard(sock, port);
}

// "-listen": that address's family alone, but for "::", which takes both as by default.
int bindListenAddress(Socket& sock) {
    PeerAddress local = serverConfig.listenAddress;
    const int family = local.storage.ss_family;
    sock = createUdpSocket(family);
    if (sock == invalidSocket) {
        printSocketError("server socket()");
        return exitSocket;
    }
    std::uint16_t port = 0;
    if (!servicePort(port)) {
        return exitNoService;
    }
    setPort(local, port);
    return bindForService(sock, local);
}

// The sockets handed over that share one address and port form one group of the port, which
// systemd bound before anyone else could join it: each group's datagrams go to its own members
// alone. A group of one has nothing to choose among (and may not share its port at all).
void steerHandedGroups(const Socket* sockets, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        PeerAddress bound{};
        PeerAddress other{};
        if (!boundAddress(sockets[i], bound)) {
            continue;
        }
        std::uint32_t members = 0;
        bool first = true;
        for (std::uint32_t j = 0; j < count; ++j) {
            if (boundAddress(sockets[j], other) && samePeer(bound, other)) {
                first = first && j >= i;
                ++members;
            }
        }
        if (first && members > 1) {
            static_cast<void>(steerAmongFirst(sockets[i], members));
        }
    }
}

} // namespace

int bindServiceSocket(Socket& sock) {
    return serverConfig.listenGiven ? bindListenAddress(sock) : bindDualStack(sock);
}

int bindSiblingSocket(Socket first, Socket& sock) {
    PeerAddress local{};
    const int family = socketFamily(first);
    sock = createUdpSocket(family);
    if (sock == invalidSocket || !boundAddress(first, local)) {
        printSocketError("server socket()");
        return exitSocket;
    }
    return bindForService(sock, local, BindRole::Sibling);
}

int takeSharedPort(const Socket* sockets, std::uint32_t count) {
    if (count == 1) {
        return 0; // a port of its own: nothing was dropped
    }
    if (!steerAmongFirst(sockets[0], count)) {
        printSocketError("server setsockopt()");
        return exitSocket;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!takeDatagrams(sockets[i])) {
            printSocketError("server setsockopt()");
            return exitSocket;
        }
    }
    return 0;
}

int readyHandedSockets(const Socket* sockets, std::uint32_t count, HandedSocket kind) {
    switch (kind) {
    case HandedSocket::NotDatagram:
        CONSOLE_LINE("The socket handed over is not a datagram socket\n");
        return exitSocket;
    case HandedSocket::NotInternet:
        CONSOLE_LINE("The socket handed over is not an IPv4 or IPv6 socket\n");
        return exitSocket;
    case HandedSocket::BadCount:
        CONSOLE_LINE("LISTEN_FDS is not a count of sockets from 1 to %u\n", maxWorkers);
        return exitSocket;
    default:
        break;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        readyForReplies(sockets[i], socketFamily(sockets[i]));
    }
    steerHandedGroups(sockets, count);
    return 0;
}

} // namespace sorvel
