// POSIX sockets behind the server's socket calls.
#include "platform/socket.h"

#include "platform/console_output.h"
#include "platform/decimal.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sorvel {

Socket createUdpSocket(int family) {
    return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool acceptBothFamilies(Socket sock) {
    const int off = 0;
    return setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

bool sharePort(Socket sock) {
    const int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

namespace {

// Where a classic socket filter reads the packet's network header: the datagram's own bytes
// begin past the UDP header.
constexpr std::uint32_t networkHeader = static_cast<std::uint32_t>(SKF_NET_OFF);

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}

constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t whenTrue,
                           std::uint8_t whenFalse) {
    return sock_filter{code, whenTrue, whenFalse, k};
}

} // namespace

bool steerAmongFirst(Socket sock, std::uint32_t count) {
    // A hash of the sender's address and port, modulo `count`. IPv6's fixed header is 40
    // bytes with the UDP header right behind it; IPv4's length is in its first byte.
    const sock_filter program[] = {
        statement(BPF_LD | BPF_B | BPF_ABS, networkHeader),      // 0: version and length
        statement(BPF_ALU | BPF_RSH | BPF_K, 4),                 // 1: the version
        jump(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 14),               // 2: IPv6 on, IPv4 at 17
        statement(BPF_LD | BPF_H | BPF_ABS, networkHeader + 40), // 3: IPv6: the source port
        statement(BPF_MISC | BPF_TAX, 0),                        // 4
        statement(BPF_LD | BPF_W | BPF_ABS, networkHeader + 8),  // 5: the source address,
        statement(BPF_ALU | BPF_XOR | BPF_X, 0),                 // 6  a word at a time
        statement(BPF_MISC | BPF_TAX, 0),                        // 7
        statement(BPF_LD | BPF_W | BPF_ABS, networkHeader + 12), // 8
        statement(BPF_ALU | BPF_XOR | BPF_X, 0),                 // 9
        statement(BPF_MISC | BPF_TAX, 0),                        // 10
        statement(BPF_LD | BPF_W | BPF_ABS, networkHeader + 16), // 11
        statement(BPF_ALU | BPF_XOR | BPF_X, 0),                 // 12
        statement(BPF_MISC | BPF_TAX, 0),                        // 13
        statement(BPF_LD | BPF_W | BPF_ABS, networkHeader + 20), // 14
        statement(BPF_ALU | BPF_XOR | BPF_X, 0),                 // 15
        statement(BPF_JMP | BPF_JA, 5),                          // 16: to the mix at 22
        statement(BPF_LDX | BPF_B | BPF_MSH, networkHeader),     // 17: IPv4: its length
        statement(BPF_LD | BPF_H | BPF_IND, networkHeader),      // 18: the source port
        statement(BPF_MISC | BPF_TAX, 0),                        // 19
        statement(BPF_LD | BPF_W | BPF_ABS, networkHeader + 12), // 20: the source address
        statement(BPF_ALU | BPF_XOR | BPF_X, 0),                 // 21
        statement(BPF_ALU | BPF_MUL | BPF_K, 0x9e3779b1),        // 22: mixed, so that the
        statement(BPF_ALU | BPF_RSH | BPF_K, 16),                // 23  ports of one host spread
        statement(BPF_ALU | BPF_MOD | BPF_K, count),             // 24
        statement(BPF_RET | BPF_A, 0),                           // 25: the socket's index
    };
    const sock_fprog steering{static_cast<unsigned short>(std::size(program)),
                              const_cast<sock_filter*>(program)};
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &steering, sizeof steering) == 0;
}

bool dropDatagrams(Socket sock) {
    // A socket filter of one instruction: keep no byte of anything.
    sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
    const sock_fprog program{1, &dropAll};
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool takeDatagrams(Socket sock) {
    const int unused = 0;
    return setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
}

bool boundAddress(Socket sock, PeerAddress& address) {
    address.length = sizeof address.storage;
    return getsockname(sock, asSockaddr(address), &address.length) == 0;
}

bool reportLocalAddresses(Socket sock, int family) {
    const int on = 1;
    // IPv4 datagrams say where they went with IP_PKTINFO also on an IPv6 socket.
    bool reported = setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    if (family == AF_INET6) {
        reported =
            setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 && reported;
    }
    return reported;
}

int socketFamily(Socket sock) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return AF_UNSPEC;
    }
    return local.ss_family;
}

bool isDatagramSocket(Socket sock) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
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

HandedSocket takeHandedSockets(Socket* sockets, std::uint32_t capacity, std::uint32_t& count) {
    // The first descriptor systemd hands over is always 3, the others follow it.
    constexpr Socket firstHanded = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    count = 0;
    if (pid == nullptr || fds == nullptr ||
        std::strtol(pid, nullptr, 10) != static_cast<long>(getpid())) {
        return HandedSocket::None;
    }
    count = parseCount(fds, capacity);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (count == 0) {
        return HandedSocket::BadCount;
    }
    HandedSocket kind = HandedSocket::Datagram;
    for (std::uint32_t i = 0; i < count; ++i) {
        sockets[i] = firstHanded + static_cast<Socket>(i);
        // Not kept open across an exec of anything the server might start.
        static_cast<void>(fcntl(sockets[i], F_SETFD, FD_CLOEXEC));
        const int family = socketFamily(sockets[i]);
        if (!isDatagramSocket(sockets[i])) {
            kind = HandedSocket::NotDatagram;
        } else if (family != AF_INET && family != AF_INET6 && kind == HandedSocket::Datagram) {
            kind = HandedSocket::NotInternet;
        }
    }
    return kind;
}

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

Socket openRouteProbe(int family) {
    const Socket probe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IPv4 clients come as IPv4-mapped addresses on the dual-stack socket, whatever
    // net.ipv6.bindv6only says new sockets do.
    if (probe != invalidSocket && family == AF_INET6) {
        static_cast<void>(acceptBothFamilies(probe));
    }
    return probe;
}

bool hasRouteTo(Socket routeProbe, const PeerAddress& destination) {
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

namespace {

// Room for the source of a reply and a segment size, the control data a send may carry.
constexpr std::size_t sendControlCapacity =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

struct SendControl {
    alignas(cmsghdr) unsigned char bytes[sendControlCapacity];
};

// Appends one control message to the message's control data, which must have room for it.
void appendControl(msghdr& message, int level, int type, const void* data, std::size_t length) {
    auto* control = static_cast<unsigned char*>(message.msg_control);
    auto* header = reinterpret_cast<cmsghdr*>(control + message.msg_controllen);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(length);
    std::memcpy(CMSG_DATA(header), data, length);
    message.msg_controllen += CMSG_SPACE(length);
}

// A message to the destination from the source, with no data yet: the source travels in the
// control data, so the reply leaves from the address its request was sent to.
void addressMessage(msghdr& message, SendControl& control, const PeerAddress& destination,
                    const LocalAddress& source) {
    message.msg_name = const_cast<sockaddr_storage*>(&destination.storage);
    message.msg_namelen = destination.length;
    message.msg_control = control.bytes;
    message.msg_controllen = 0;
    // An IPv4 source goes as IP_PKTINFO, also on the dual-stack socket: its 32 bytes of control
    // data fit the kernel's own buffer, where IPV6_PKTINFO's 40 would be allocated per send.
    if (source.family == AF_INET ||
        (source.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&source.ipv6))) {
        in_pktinfo info{};
        if (source.family == AF_INET) {
            info.ipi_spec_dst = source.ipv4;
        } else {
            std::memcpy(&info.ipi_spec_dst, &source.ipv6.s6_addr[12], sizeof info.ipi_spec_dst);
        }
        appendControl(message, SOL_IP, IP_PKTINFO, &info, sizeof info);
    } else if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.ipv6;
        appendControl(message, SOL_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
    if (message.msg_controllen == 0) {
        message.msg_control = nullptr;
    }
}

} // namespace

long sendTo(Socket sock, const void* data, std::size_t length, const PeerAddress& destination,
            const LocalAddress& source) {
    iovec part{const_cast<void*>(data), length};
    SendControl control{};
    msghdr message{};
    addressMessage(message, control, destination, source);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return sendmsg(sock, &message, 0);
}

std::size_t bytesOf(const DatagramRun& run) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < run.partCount; ++i) {
        bytes += run.partLengths[i];
    }
    return bytes;
}

namespace {

// The kernel segments at most one UDP datagram's largest payload in one send.
constexpr std::size_t maxSegmentedBytes = 65507;

// The bytes [from, from + length) of the run, as a run of their own.
DatagramRun pieceOf(const DatagramRun& run, std::size_t from, std::size_t length) {
    DatagramRun piece{};
    piece.datagramSize = run.datagramSize;
    for (std::size_t i = 0; i < run.partCount && length > 0; ++i) {
        if (from >= run.partLengths[i]) {
            from -= run.partLengths[i];
            continue;
        }
        const std::size_t taken = std::min(length, run.partLengths[i] - from);
        piece.parts[piece.partCount] = run.parts[i] + from;
        piece.partLengths[piece.partCount] = taken;
        ++piece.partCount;
        length -= taken;
        from = 0;
    }
    return piece;
}

long sendOneSegmented(Socket sock, const DatagramRun& run, const PeerAddress& destination,
                      const LocalAddress& source) {
    iovec parts[2];
    for (std::size_t i = 0; i < run.partCount; ++i) {
        parts[i].iov_base = const_cast<unsigned char*>(run.parts[i]);
        parts[i].iov_len = run.partLengths[i];
    }
    SendControl control{};
    msghdr message{};
    addressMessage(message, control, destination, source);
    message.msg_control = control.bytes;
    message.msg_iov = parts;
    message.msg_iovlen = run.partCount;
    const auto size = static_cast<std::uint16_t>(run.datagramSize);
    appendControl(message, SOL_UDP, UDP_SEGMENT, &size, sizeof size);
    return sendmsg(sock, &message, 0);
}

// The run in calls that the kernel cuts into its datagrams: one, or as few as it takes of at
// most one UDP datagram's largest payload each. The bytes sent, or -1.
long sendSegmented(Socket sock, const DatagramRun& run, const PeerAddress& destination,
                   const LocalAddress& source) {
    const std::size_t total = bytesOf(run);
    // A window larger than one send goes out in as few sends as it takes, each of whole
    // datagrams.
    const std::size_t perSend = maxSegmentedBytes / run.datagramSize * run.datagramSize;
    for (std::size_t from = 0; from < total; from += perSend) {
        const DatagramRun piece = pieceOf(run, from, std::min(perSend, total - from));
        if (sendOneSegmented(sock, piece, destination, source) == -1) {
            return -1;
        }
    }
    return static_cast<long>(total);
}

// Whether a failed segmented send was the kernel refusing to segment, not a failure of the send.
bool segmentationRefused() {
    return errno == EMSGSIZE || errno == EINVAL || errno == EIO || errno == ENOPROTOOPT;
}

// The run's datagrams, each as a message of its own, in as few calls as the kernel takes.
// 0, or -1.
int sendEachDatagram(Socket sock, const DatagramRun& run, const PeerAddress& destination,
                     const LocalAddress& source) {
    mmsghdr messages[maxRunDatagrams] = {};
    iovec datagrams[maxRunDatagrams];
    SendControl control{};
    unsigned count = 0;
    for (std::size_t part = 0; part < run.partCount; ++part) {
        for (std::size_t at = 0; at < run.partLengths[part] && count < maxRunDatagrams;
             at += run.datagramSize) {
            datagrams[count].iov_base = const_cast<unsigned char*>(run.parts[part] + at);
            datagrams[count].iov_len = std::min(run.datagramSize, run.partLengths[part] - at);
            msghdr& header = messages[count].msg_hdr;
            // Every message carries the same source: one control block serves them all.
            addressMessage(header, control, destination, source);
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

} // namespace

bool sendRun(Socket sock, const DatagramRun& run, const PeerAddress& destination,
             const LocalAddress& source, RunSending& sending) {
    if (run.partCount == 1 && run.partLengths[0] <= run.datagramSize) {
        return sendTo(sock, run.parts[0], run.partLengths[0], destination, source) != -1;
    }
    if (!sending.eachDatagram) {
        if (sendSegmented(sock, run, destination, source) != -1) {
            return true;
        }
        if (!segmentationRefused()) {
            return false;
        }
        sending = {true, errno};
    }
    return sendEachDatagram(sock, run, destination, source) == 0;
}

void closeSocket(Socket sock) {
    static_cast<void>(close(sock));
}

void printSocketError(const char* prefix) {
    consolePrintf(ConsoleStream::Err, "%s: %s\n", prefix, std::strerror(errno));
}

} // namespace sorvel
