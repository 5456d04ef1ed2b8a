// The wait for a datagram is the receive itself, blocking with a time limit (SO_RCVTIMEO)
// and taking in the same call whatever else is queued: no signal mask to swap around it, and
// no call more per datagram. Only the last stretch before a deadline is waited in poll,
// whose timers are precise.
#include "platform/receive.h"

#include "platform/console_output.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

constexpr long noTimeLimit = -1;
// Within this much of the deadline, the wait is on the precise timers.
constexpr std::int64_t preciseWaitMs = 50;
// The coarse wheel adds up to an eighth of a wait, and two ticks; the limit is cut so that
// even then the receive returns this far before the deadline.
constexpr std::int64_t coarseMarginMs = 25;
// A limit already set this much above the one wanted still returns before the deadline.
constexpr std::int64_t limitSlackMs = 5;

int setReceiveTimeout(Socket sock, long timeoutMs) {
    // A zero timeval means no limit to the kernel.
    timeval limit{};
    if (timeoutMs != noTimeLimit) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_usec = (timeoutMs % 1000) * 1000L;
    }
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The receive's time limit for a deadline `msLeft` away. While the limit set still fits, it
// stays; and with no deadline at all the last limit stays too: an idle server then wakes at
// it now and then, finds nothing due and waits again, while a server serving one short
// transfer after another sets the limit once instead of twice a transfer.
bool armReceiveLimit(Receiver& receiver, std::int64_t msLeft) {
    if (msLeft == noDeadline) {
        return true;
    }
    const auto wanted = static_cast<long>((msLeft - coarseMarginMs) * 8 / 9);
    const long set = receiver.limitSetMs;
    if (set != noTimeLimit && set >= wanted / 2 && set <= wanted + limitSlackMs) {
        return true;
    }
    if (setReceiveTimeout(receiver.sock, wanted) != 0) {
        return false;
    }
    receiver.limitSetMs = wanted;
    return true;
}

// Gives 1 when a datagram can be received, 0 when the time ran out, -1 on failure or when a
// signal cut the wait short.
int waitOnPreciseTimers(Socket sock, std::int64_t msLeft) {
    pollfd polled{sock, POLLIN, 0};
    const int ready = poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(msLeft, 1)));
    return ready > 0 ? 1 : ready;
}

// Whether a reply may leave from the IPv4 address: not the wildcard, not a broadcast or
// multicast address, which no datagram may come from.
bool isUnicastSource(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    return host != INADDR_ANY && host != INADDR_BROADCAST && !IN_MULTICAST(host);
}

// The local address a received message was sent to, from its control data; AF_UNSPEC when
// the receive said nothing usable of it, and the kernel then picks the reply's source.
// `overIpv4` tells whether it came over IPv4: the dual-stack socket gives an IPv4 datagram
// IP_PKTINFO beside IPV6_PKTINFO, an IPv6 one IPV6_PKTINFO alone.
LocalAddress localAddressOf(const msghdr& message, bool& overIpv4) {
    LocalAddress local{};
    local.family = AF_UNSPEC;
    overIpv4 = false;
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            overIpv4 = true;
            local.interfaceIndex = info.ipi_ifindex;
            // This host's own address on the network the datagram came in on: for one sent
            // to a broadcast address, the unicast address a client can be answered from.
            local.family = isUnicastSource(info.ipi_spec_dst) ? AF_INET : AF_UNSPEC;
            local.ipv4 = info.ipi_spec_dst;
        } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO &&
                   !overIpv4) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            local.interfaceIndex = static_cast<int>(info.ipi6_ifindex);
            if (!IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) {
                local.family = AF_INET6;
                local.ipv6 = info.ipi6_addr;
            }
        }
    }
    return local;
}

// Takes what one message's receive filled in. A sender the receive did not name, or an
// IPv4-mapped one that came over IPv6 (an IPv6 host posing as an IPv4 client, which the
// dual-stack socket would otherwise take for it), is no sender: the loop drops such a
// datagram unread, as one from port 0.
void takeMessage(ReceiveBatch& batch, std::size_t index) {
    const msghdr& header = batch.messages[index].msg_hdr;
    PeerAddress& sender = batch.senders[index];
    sender.length = header.msg_namelen;
    bool overIpv4 = false;
    batch.locals[index] = localAddressOf(header, overIpv4);
    const bool posing =
        sender.length > 0 && sender.storage.ss_family == AF_INET6 && isIpv4(sender) && !overIpv4;
    if (sender.length == 0 || posing) {
        sender.storage.ss_family = AF_UNSPEC;
    }
}

// A receive that gives a message of no bytes from no sender had no datagram: the socket's
// receive side is shut (by another process that holds the socket too), and every receive
// from now on returns at once with nothing.
bool isShutForReading(const ReceiveBatch& batch, int count) {
    return count > 0 && batch.messages[0].msg_len == 0 &&
           batch.messages[0].msg_hdr.msg_namelen == 0;
}

int receiveBatch(Socket sock, ReceiveBatch& batch, std::size_t capacity, bool waitForFirst) {
    for (std::size_t i = 0; i < capacity; ++i) {
        msghdr& header = batch.messages[i].msg_hdr;
        header.msg_namelen = sizeof batch.senders[i].storage;
        header.msg_controllen = sizeof batch.controls[i].bytes;
    }
    const int flags = waitForFirst ? MSG_WAITFORONE : MSG_DONTWAIT;
    const int count =
        recvmmsg(sock, batch.messages, static_cast<unsigned>(capacity), flags, nullptr);
    for (int i = 0; i < count; ++i) {
        takeMessage(batch, static_cast<std::size_t>(i));
    }
    return count;
}

bool timedOutOrInterrupted() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

void setReceiveBuffer(ReceiveBatch& batch, std::size_t index, void* data, std::size_t capacity) {
    batch.buffers[index].iov_base = data;
    batch.buffers[index].iov_len = capacity;
    msghdr& header = batch.messages[index].msg_hdr;
    header.msg_iov = &batch.buffers[index];
    header.msg_iovlen = 1;
    header.msg_name = &batch.senders[index].storage;
    header.msg_control = batch.controls[index].bytes;
    header.msg_controllen = sizeof batch.controls[index].bytes;
    header.msg_flags = 0;
}

Receiver makeReceiver(Socket sock) {
    // A socket's receive starts with no time limit.
    return Receiver{sock, noTimeLimit};
}

Received waitAndReceive(Receiver& receiver, std::int64_t msLeft, ReceiveBatch& batch,
                        std::size_t capacity, int& count) {
    count = 0;
    const bool precise = msLeft != noDeadline && msLeft <= preciseWaitMs;
    if (precise) {
        const int ready = waitOnPreciseTimers(receiver.sock, msLeft);
        if (ready <= 0) {
            if (ready == 0 || errno == EINTR) {
                return Received::Nothing;
            }
            printSocketError("poll()");
            return Received::Failed;
        }
    } else if (!armReceiveLimit(receiver, msLeft)) {
        printSocketError("setsockopt()");
        return Received::Failed;
    }
    const int got = receiveBatch(receiver.sock, batch, capacity, !precise);
    if (isShutForReading(batch, got)) {
        consolePrintf(ConsoleStream::Err, "recvfrom(): the socket's receive side is shut\n");
        return Received::Failed;
    }
    if (got >= 0) {
        count = got;
        return Received::Datagrams;
    }
    // A datagram that poll saw may still be dropped by the receive (a bad checksum).
    if (timedOutOrInterrupted()) {
        return Received::Nothing;
    }
    // The console has always named a failed receive "recvfrom()", whatever call receives.
    printSocketError("recvfrom()");
    return Received::Failed;
}

} // namespace sorvel
