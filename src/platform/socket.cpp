// POSIX sockets behind the server's socket calls. The wait for a datagram is the receive
// itself, blocking with a time limit (SO_RCVTIMEO) and taking in the same call whatever else
// is queued: no signal mask to swap around it, and no call more per datagram. Only the last
// stretch before a deadline is waited in poll, whose timers are precise.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

int bindSocket(Socket sock, const Ipv4Address& local, std::int32_t length) {
    return bind(sock, reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(length));
}

int setReceiveTimeout(Socket sock, long timeoutMs) {
    // A zero timeval means no limit to the kernel.
    timeval limit{};
    if (timeoutMs != noTimeLimit) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_usec = (timeoutMs % 1000) * 1000L;
    }
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void setReceiveBuffer(ReceiveBatch& batch, std::size_t index, void* data, std::size_t capacity) {
    batch.buffers[index].iov_base = data;
    batch.buffers[index].iov_len = capacity;
    msghdr& header = batch.messages[index].msg_hdr;
    header.msg_iov = &batch.buffers[index];
    header.msg_iovlen = 1;
    header.msg_name = &batch.senders[index];
    header.msg_control = nullptr;
    header.msg_controllen = 0;
    header.msg_flags = 0;
}

int receiveBatch(Socket sock, ReceiveBatch& batch, std::size_t count, bool waitForFirst) {
    for (std::size_t i = 0; i < count; ++i) {
        batch.messages[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
    }
    const int flags = waitForFirst ? MSG_WAITFORONE : MSG_DONTWAIT;
    return recvmmsg(sock, batch.messages, static_cast<unsigned>(count), flags, nullptr);
}

int waitForDatagram(Socket sock, long timeoutMs) {
    pollfd polled{sock, POLLIN, 0};
    const int ready = poll(&polled, 1, static_cast<int>(timeoutMs));
    return ready > 0 ? 1 : ready;
}

bool receiveTimedOut() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool receiveInterrupted() {
    return errno == EINTR;
}

void stopReceiving(Socket sock) {
    // An unconnected UDP socket answers ENOTCONN, yet the kernel marks its receive side shut
    // and wakes its waiting receive all the same. errno is kept for the code the signal cut.
    const int savedErrno = errno;
    static_cast<void>(shutdown(sock, SHUT_RD));
    errno = savedErrno;
}

long sendTo(Socket sock, const void* data, std::size_t length, int flags,
            const Ipv4Address& destination, std::int32_t destinationLength) {
    return sendto(sock, data, length, flags, reinterpret_cast<const sockaddr*>(&destination),
                  static_cast<socklen_t>(destinationLength));
}

long sendSegmented(Socket sock, const DatagramRun& run, const Ipv4Address& destination,
                   std::int32_t destinationLength) {
    iovec parts[2];
    for (std::size_t i = 0; i < run.partCount; ++i) {
        parts[i].iov_base = const_cast<unsigned char*>(run.parts[i]);
        parts[i].iov_len = run.partLengths[i];
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<Ipv4Address*>(&destination);
    message.msg_namelen = static_cast<socklen_t>(destinationLength);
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

int sendEachDatagram(Socket sock, const DatagramRun& run, const Ipv4Address& destination,
                     std::int32_t destinationLength) {
    mmsghdr messages[maxRunDatagrams] = {};
    iovec datagrams[maxRunDatagrams];
    unsigned count = 0;
    for (std::size_t part = 0; part < run.partCount; ++part) {
        for (std::size_t at = 0; at < run.partLengths[part] && count < maxRunDatagrams;
             at += run.datagramSize) {
            datagrams[count].iov_base = const_cast<unsigned char*>(run.parts[part] + at);
            datagrams[count].iov_len = std::min(run.datagramSize, run.partLengths[part] - at);
            msghdr& header = messages[count].msg_hdr;
            header.msg_name = const_cast<Ipv4Address*>(&destination);
            header.msg_namelen = static_cast<socklen_t>(destinationLength);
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
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(errno));
}

const char* formatIpv4(std::uint32_t addressNetworkOrder) {
    static char text[ipv4TextCapacity];
    static_assert(ipv4TextCapacity == INET_ADDRSTRLEN);
    in_addr address{};
    address.s_addr = addressNetworkOrder;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace sorvel
