// POSIX sockets behind the server's socket calls. No socket option is set: the one UDP
// socket stays as the kernel makes it.
#include "platform/socket.h"

#include "platform/interrupt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sorvel {

namespace {

constexpr int maxWaitSockets = 8;

timespec toTimespec(long timeoutMs) {
    timespec limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_nsec = (timeoutMs % 1000) * 1000000L;
    return limit;
}

short eventsFor(int position, int readCount, int writeCount) {
    if (position < readCount) {
        return POLLIN;
    }
    return position < readCount + writeCount ? POLLOUT : POLLPRI;
}

} // namespace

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

int os2_select(Socket* sockets, int readCount, int writeCount, int exceptCount, long timeoutMs) {
    const int count = readCount + writeCount + exceptCount;
    if (count < 0 || count > maxWaitSockets) {
        errno = EINVAL;
        return -1;
    }
    pollfd polled[maxWaitSockets];
    for (int i = 0; i < count; ++i) {
        polled[i] = pollfd{sockets[i], eventsFor(i, readCount, writeCount), 0};
    }
    const timespec limit = toTimespec(timeoutMs);
    const int ready = ppoll(polled, static_cast<nfds_t>(count), timeoutMs < 0 ? nullptr : &limit,
                            waitSignalMask());
    if (ready <= 0) {
        return ready;
    }
    for (int i = 0; i < count; ++i) {
        if (polled[i].revents == 0) {
            sockets[i] = invalidSocket;
        }
    }
    return ready;
}

long receiveFrom(Socket sock, void* buffer, std::size_t capacity, int flags, Ipv4Address& sender,
                 std::int32_t& senderLength) {
    socklen_t length = static_cast<socklen_t>(senderLength);
    const ssize_t received =
        recvfrom(sock, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&sender), &length);
    senderLength = static_cast<std::int32_t>(length);
    return received;
}

long sendTo(Socket sock, const void* data, std::size_t length, int flags,
            const Ipv4Address& destination, std::int32_t destinationLength) {
    return sendto(sock, data, length, flags, reinterpret_cast<const sockaddr*>(&destination),
                  static_cast<socklen_t>(destinationLength));
}

void closeSocket(Socket sock) {
    static_cast<void>(close(sock));
}

void printSocketError(const char* prefix) {
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(errno));
}

const char* formatIpv4(std::uint32_t addressNetworkOrder) {
    static char text[INET_ADDRSTRLEN];
    in_addr address{};
    address.s_addr = addressNetworkOrder;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace sorvel
