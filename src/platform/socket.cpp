// POSIX sockets behind the server's socket calls.
#include "platform/socket.h"

#include "platform/console_output.h"

#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel {

Socket createUdpSocket() {
    return socket(AF_INET, SOCK_DGRAM, 0);
}

bool lookupServicePort(const char* service, const char* protocol, std::uint16_t& portNetworkOrder) {
    const servent* entry = getservbyname(service, protocol);
    if (entry == nullptr) {
        return false;
    }
    portNetworkOrder = static_cast<std::uint16_t>(entry->s_port);
    return true;
}

int bindSocket(Socket sock, const PeerAddress& local) {
    return bind(sock, asSockaddr(local), local.length);
}

namespace {

Socket routeProbe = invalidSocket;

} // namespace

bool isOwnSocketFailure(int error) {
    switch (error) {
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
    case ENOTCONN:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

void openRouteProbe(int family) {
    routeProbe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool hasRouteTo(const PeerAddress& destination) {
    if (routeProbe == invalidSocket) {
        return true;
    }
    // Connecting a datagram socket sends nothing: the kernel only looks the route up. An
    // unspecified address dissolves the association again for the next look.
    const bool routed = connect(routeProbe, asSockaddr(destination), destination.length) == 0;
    const int reason = errno;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    static_cast<void>(connect(routeProbe, &unspecified, sizeof unspecified));
    errno = reason;
    return routed;
}

void stopReceiving(Socket sock) {
    // An unconnected UDP socket answers ENOTCONN, yet the kernel marks its receive side shut
    // and wakes its waiting receive all the same. errno is kept for the code the signal cut.
    const int savedErrno = errno;
    static_cast<void>(shutdown(sock, SHUT_RD));
    errno = savedErrno;
}

long sendTo(Socket sock, const void* data, std::size_t length, const PeerAddress& destination) {
    return sendto(sock, data, length, 0, asSockaddr(destination), destination.length);
}

long sendSegmented(Socket sock, const DatagramRun& run, const PeerAddress& destination) {
    iovec parts[2];
    for (std::size_t i = 0; i < run.partCount; ++i) {
        parts[i].iov_base = const_cast<unsigned char*>(run.parts[i]);
        parts[i].iov_len = run.partLengths[i];
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&destination.storage);
    message.msg_namelen = destination.length;
    message.msg_iov = parts;
    message.msg_iovlen = run.partCount;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(run.datagramSize);
    std::memcpy(CMSG_DATA(segment), &size, sizeof size);
    return sendmsg(sock, &message, 0);
}

bool segmentationRefused() {
    return errno == EMSGSIZE || errno == EINVAL || errno == EIO || errno == ENOPROTOOPT;
}

int sendEachDatagram(Socket sock, const DatagramRun& run, const PeerAddress& destination) {
    mmsghdr messages[maxRunDatagrams] = {};
    iovec datagrams[maxRunDatagrams];
    unsigned count = 0;
    for (std::size_t part = 0; part < run.partCount; ++part) {
        for (std::size_t at = 0; at < run.partLengths[part] && count < maxRunDatagrams;
             at += run.datagramSize) {
            datagrams[count].iov_base = const_cast<unsigned char*>(run.parts[part] + at);
            datagrams[count].iov_len = std::min(run.datagramSize, run.partLengths[part] - at);
            msghdr& header = messages[count].msg_hdr;
            header.msg_name = const_cast<sockaddr_storage*>(&destination.storage);
            header.msg_namelen = destination.length;
            header.msg_iov = &datagrams[count];
            header.msg_iovlen = 1;
            ++count;
        }
    }
    // The kernel may take fewer than all at once; the rest follow until every one is sent.
    for (unsigned sent = 0; sent < count;) {
        const int taken = sendmmsg(sock, messages + sent, count - sent, 0);
        if (taken < 0) {
            return -1;
        }
        sent += static_cast<unsigned>(taken);
    }
    return 0;
}

void closeSocket(Socket sock) {
    static_cast<void>(close(sock));
}

void printSocketError(const char* prefix) {
    consolePrintf(ConsoleStream::Err, "%s: %s\n", prefix, std::strerror(errno));
}

} // namespace sorvel
