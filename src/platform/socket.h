// The server's whole view of the network: a few thin calls over POSIX UDP sockets.
// Every call keeps the shape the rest of the server relies on (-1 on failure, errno
// left for printSocketError), so the callers read the same on any socket library.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace sorvel {

using Socket = std::int32_t;
constexpr Socket invalidSocket = -1;

// An IPv4 socket address exactly as the kernel fills it in on a receive.
using Ipv4Address = sockaddr_in;
constexpr std::int32_t ipv4AddressLength = sizeof(Ipv4Address);
static_assert(ipv4AddressLength == 16);

[[nodiscard]] Socket createUdpSocket();

// Looks up a service in the services database; gives false when it has no such entry.
// The port comes back in network byte order, as the database stores it.
[[nodiscard]] bool lookupServicePort(const char* service, const char* protocol,
                                     std::uint16_t& portNetworkOrder);

[[nodiscard]] int bindSocket(Socket sock, const Ipv4Address& local, std::int32_t length);

constexpr long noTimeLimit = -1;

// How long a receive on the socket may wait, in milliseconds (at least 1), or noTimeLimit.
// A socket option, so the caller sets it only when it changes. Gives -1 on failure.
[[nodiscard]] int setReceiveTimeout(Socket sock, long timeoutMs);

// Why a receive gave no datagram: the time ran out, or a signal cut the wait short.
[[nodiscard]] bool receiveTimedOut();
[[nodiscard]] bool receiveInterrupted();

// The most datagrams one receive takes: while several clients are served, several datagrams
// are often waiting at once, and one call takes them all.
constexpr std::size_t maxReceiveBatch = 8;

// The buffers of one batched receive and, after it, each datagram's byte count and sender.
struct ReceiveBatch {
    mmsghdr messages[maxReceiveBatch];
    iovec buffers[maxReceiveBatch];
    Ipv4Address senders[maxReceiveBatch];
};

// Where the next receive puts datagram `index` of the batch.
void setReceiveBuffer(ReceiveBatch& batch, std::size_t index, void* data, std::size_t capacity);

// Receives up to `count` datagrams in one call. With waitForFirst it waits for the first,
// for at most the receive timeout; either way it takes the others only if they are queued
// already. Gives how many, or -1: on failure, when the time ran out or nothing was waiting
// without waitForFirst (receiveTimedOut), or when a signal cut the wait short
// (receiveInterrupted).
[[nodiscard]] int receiveBatch(Socket sock, ReceiveBatch& batch, std::size_t count,
                               bool waitForFirst);

[[nodiscard]] inline std::size_t receivedLength(const ReceiveBatch& batch, std::size_t index) {
    return batch.messages[index].msg_len;
}
[[nodiscard]] inline std::int32_t senderLengthOf(const ReceiveBatch& batch, std::size_t index) {
    return static_cast<std::int32_t>(batch.messages[index].msg_hdr.msg_namelen);
}

// Waits until a datagram can be received, for at most timeoutMs (at least 1), on the
// kernel's precise timers: the receive timeout rounds a wait up to its coarse timer wheel, by
// as much as an eighth of it. Gives 1 when one can, 0 when the time ran out, -1 on failure
// or when a signal cut the wait short (receiveInterrupted).
[[nodiscard]] int waitForDatagram(Socket sock, long timeoutMs);

// Shuts the socket's receive side: a receive under way returns at once, and so does every
// later one once the datagrams already queued are taken. Safe in a signal handler.
void stopReceiving(Socket sock);

[[nodiscard]] long sendTo(Socket sock, const void* data, std::size_t length, int flags,
                          const Ipv4Address& destination, std::int32_t destinationLength);

// A run of equal-sized datagrams lying back to back in memory, in at most two parts (where a
// ring of them wraps). Every datagram is `datagramSize` bytes but the last, which may be
// shorter; none is split between the parts.
struct DatagramRun {
    const unsigned char* parts[2];
    std::size_t partLengths[2];
    std::size_t partCount;
    std::size_t datagramSize;
};

// The most datagrams in one run.
constexpr std::size_t maxRunDatagrams = 32;

// Sends the run as one call that the kernel cuts into its datagrams (UDP segmentation
// offload). Gives the bytes sent, or -1 on failure; segmentationRefused tells whether the
// kernel would not segment it (a path whose MTU is too small for a datagram, a kernel or
// device without it), when sendEachDatagram will do.
[[nodiscard]] long sendSegmented(Socket sock, const DatagramRun& run,
                                 const Ipv4Address& destination, std::int32_t destinationLength);
[[nodiscard]] bool segmentationRefused();

// Sends the run's datagrams each as a message of its own, in as few calls as the kernel
// takes. Gives 0, or -1 on failure.
[[nodiscard]] int sendEachDatagram(Socket sock, const DatagramRun& run,
                                   const Ipv4Address& destination, std::int32_t destinationLength);

void closeSocket(Socket sock);

// Writes "<prefix>: <description of errno>" on the error stream, as perror does.
void printSocketError(const char* prefix);

// The longest dotted-decimal text of an IPv4 address, and its terminating zero.
constexpr std::size_t ipv4TextCapacity = 16;

// Dotted-decimal text of an IPv4 address in network byte order. The text lives in storage
// of this layer that the next call overwrites: copy it into ipv4TextCapacity bytes of one's
// own before formatting a second one.
const char* formatIpv4(std::uint32_t addressNetworkOrder);

// 16-bit byte order from the wire (big-endian) to this host, for the ports in messages.
// Replies are written byte by byte in big-endian order, so nothing converts the other way.
[[nodiscard]] constexpr std::uint16_t netToHost16(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    }
    return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

} // namespace sorvel
