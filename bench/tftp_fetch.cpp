// A fast TFTP download client for benchmarks: one RRQ with the chosen options, block
// numbers rolling over, the content checked against the expected file, and one
// machine-readable result line. Lock-step (an ACK for every block) unless --windowsize asks
// for RFC 7440 windows: then it ACKs the last block of each window the server grants.
//
//   tftp_fetch [--server A] [--port P] [--blksize N] [--tsize] [--windowsize N]
//              [--expect FILE] [--repeat N] [--timeout-ms T] NAME
//
// Servers that answer from a new port (a new transfer ID) are followed there, so the same
// client measures sorvel and the servers that fork or open a socket per transfer.
//
// With --windowsize the result line ends with what the windows did: windowsize= the window
// granted (1 when the OACK names none), acks= the ACKs sent, duplicates= blocks received
// again (the server's retransmissions seen), gaps= blocks that came ahead of one missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

struct Settings {
    const char* server = "127.0.0.1";
    int port = 69;
    long blksize = 0; // 0: no blksize option
    bool tsize = false;
    long windowsize = 0; // 0: no windowsize option, lock-step
    const char* expect = nullptr;
    long repeat = 1;
    int timeoutMs = 1000;
    const char* name = nullptr;
};

struct Expected {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

struct Outcome {
    bool ok = false;
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    std::uint64_t retransmissions = 0;
    std::size_t blockSize = 512; // as the server acknowledged it
    // Windowed downloads only.
    std::size_t windowSize = 1; // as the server granted it
    std::uint64_t acks = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t gaps = 0;
    const char* error = "";
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tftp_fetch [--server A] [--port P] [--blksize N] [--tsize] "
                         "[--windowsize N] [--expect FILE] [--repeat N] [--timeout-ms T] "
                         "NAME\n");
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (arg == "--server") {
            settings.server = value();
        } else if (arg == "--port") {
            settings.port = std::atoi(value());
        } else if (arg == "--blksize") {
            settings.blksize = std::atol(value());
        } else if (arg == "--tsize") {
            settings.tsize = true;
        } else if (arg == "--windowsize") {
            settings.windowsize = std::atol(value());
            if (settings.windowsize < 1 || settings.windowsize > 65535) {
                usage();
            }
        } else if (arg == "--expect") {
            settings.expect = value();
        } else if (arg == "--repeat") {
            settings.repeat = std::atol(value());
        } else if (arg == "--timeout-ms") {
            settings.timeoutMs = std::atoi(value());
        } else if (settings.name == nullptr && arg[0] != '-') {
            settings.name = argv[i];
        } else {
            usage();
        }
    }
    if (settings.name == nullptr) {
        usage();
    }
    return settings;
}

Expected mapExpected(const char* path) {
    Expected expected;
    if (path == nullptr) {
        return expected;
    }
    const int fd = open(path, O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::perror(path);
        std::exit(2);
    }
    expected.size = static_cast<std::size_t>(status.st_size);
    if (expected.size > 0) {
        expected.bytes = static_cast<const unsigned char*>(
            mmap(nullptr, expected.size, PROT_READ, MAP_PRIVATE, fd, 0));
    }
    close(fd);
    return expected;
}

std::size_t buildRequest(const Settings& settings, unsigned char* out) {
    std::size_t at = 0;
    auto put = [&](const char* text) {
        const std::size_t length = std::strlen(text) + 1;
        std::memcpy(out + at, text, length);
        at += length;
    };
    out[at++] = 0;
    out[at++] = 1;
    put(settings.name);
    put("octet");
    if (settings.tsize) {
        put("tsize");
        put("0");
    }
    if (settings.blksize > 0) {
        put("blksize");
        put(std::to_string(settings.blksize).c_str());
    }
    if (settings.windowsize > 0) {
        put("windowsize");
        put(std::to_string(settings.windowsize).c_str());
    }
    return at;
}

std::uint16_t read16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The value of one option in an OACK, or the default when it names none.
std::size_t acknowledgedOption(const unsigned char* oack, std::size_t length, const char* option,
                               std::size_t absent) {
    const char* text = reinterpret_cast<const char*>(oack);
    std::size_t at = 2;
    while (at < length) {
        const char* name = text + at;
        const std::size_t nameLength = strnlen(name, length - at);
        const std::size_t valueAt = at + nameLength + 1;
        if (valueAt >= length) {
            break;
        }
        const char* value = text + valueAt;
        if (strcasecmp(name, option) == 0) {
            return static_cast<std::size_t>(std::strtoul(value, nullptr, 10));
        }
        at = valueAt + strnlen(value, length - valueAt) + 1;
    }
    return absent;
}

// The blksize an OACK acknowledges, or 512 when it names none.
std::size_t acknowledgedBlockSize(const unsigned char* oack, std::size_t length) {
    return acknowledgedOption(oack, length, "blksize", 512);
}

// One download, lock-step. The ACK last sent is sent again whenever the next block is late.
Outcome fetchOnce(const Settings& settings, const Expected& expected, const sockaddr_in& server) {
    Outcome outcome;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static unsigned char packet[65536];
    static unsigned char request[1024];
    const std::size_t requestLength = buildRequest(settings, request);
    // Until an OACK says otherwise: a server may acknowledge a smaller block size.
    std::size_t blockSize = 512;
    sockaddr_in peer = server;
    unsigned char lastSent[4];
    const unsigned char* resend = request;
    std::size_t resendLength = requestLength;
    std::uint16_t expectedBlock = 1;
    bool gotFirst = false;
    // A blocking receive with a time limit: one system call per block, as little of the
    // client's own cost in the figures as a lock-step client can have.
    timeval limit{settings.timeoutMs / 1000, (settings.timeoutMs % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sendto(sock, request, requestLength, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    for (int silent = 0; silent < 5;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(sock, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            ++silent;
            ++outcome.retransmissions;
            sendto(sock, resend, resendLength, 0, reinterpret_cast<const sockaddr*>(&peer),
                   sizeof peer);
            continue;
        }
        if (got < 4) {
            continue;
        }
        if (!gotFirst) {
            peer = from; // the server's transfer ID
            gotFirst = true;
        }
        const std::uint16_t opcode = read16(packet);
        std::uint16_t acked;
        if (opcode == 6 && expectedBlock == 1 && outcome.blocks == 0) {
            blockSize = acknowledgedBlockSize(packet, static_cast<std::size_t>(got));
            outcome.blockSize = blockSize;
            acked = 0;
        } else if (opcode == 3 && read16(packet + 2) == expectedBlock) {
            const std::size_t length = static_cast<std::size_t>(got) - 4;
            if (expected.size > 0 &&
                (outcome.bytes + length > expected.size ||
                 std::memcmp(expected.bytes + outcome.bytes, packet + 4, length) != 0)) {
                outcome.error = "content differs";
                break;
            }
            outcome.bytes += length;
            ++outcome.blocks;
            acked = expectedBlock++;
            if (length < blockSize) {
                outcome.ok = expected.bytes == nullptr || outcome.bytes == expected.size;
                outcome.error = outcome.ok ? "" : "file too short";
            }
        } else if (opcode == 5) {
            outcome.error = "error from server";
            break;
        } else {
            continue; // a duplicate
        }
        silent = 0;
        lastSent[0] = 0;
        lastSent[1] = 4;
        lastSent[2] = static_cast<unsigned char>(acked >> 8);
        lastSent[3] = static_cast<unsigned char>(acked);
        resend = lastSent;
        resendLength = sizeof lastSent;
        sendto(sock, lastSent, sizeof lastSent, 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
        if (outcome.ok || *outcome.error != '\0') {
            break;
        }
    }
    if (!outcome.ok && *outcome.error == '\0') {
        outcome.error = "timed out";
    }
    close(sock);
    return outcome;
}

// Datagrams taken from the socket by one recvmmsg at most: a whole window of up to 32
// blocks, and more for larger windows asked for by hand.
constexpr unsigned batchCapacity = 64;

void sendAck(int sock, const sockaddr_in& peer, std::uint16_t block, Outcome& outcome) {
    const unsigned char ack[4] = {0, 4, static_cast<unsigned char>(block >> 8),
                                  static_cast<unsigned char>(block)};
    sendto(sock, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    ++outcome.acks;
}

void setReceiveLimit(int sock, int ms) {
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

int msSince(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

// One download in windows (RFC 7440): the window the OACK grants (1 when it names none),
// an ACK for the last block of each window and for the file's last block. A block ahead of
// the one expected means one went missing: the last block held in sequence is ACKed once,
// so that the server sends again from the missing one, and the rest of that window is
// dropped. A block already held is a retransmission and is dropped unanswered: answering
// each copy would make the server send the next window once per copy. The timeout counts
// from the last progress, not from the last datagram, so a server that keeps resending old
// blocks still gets the ACK again once the time is up.
Outcome fetchWindowed(const Settings& settings, const Expected& expected,
                      const sockaddr_in& server) {
    Outcome outcome;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static unsigned char packets[batchCapacity][65536];
    static mmsghdr messages[batchCapacity];
    static iovec vectors[batchCapacity];
    static sockaddr_in senders[batchCapacity];
    static unsigned char request[1024];
    const std::size_t requestLength = buildRequest(settings, request);
    // Room for two windows of the largest blocks asked for, with the kernel's overhead per
    // datagram, so that a burst is not dropped by a client slower to read than the server is
    // to send. Above the system's limit only with CAP_NET_ADMIN.
    const std::size_t asked =
        settings.blksize > 0 ? static_cast<std::size_t>(settings.blksize) : 512;
    const int room = static_cast<int>(std::min<std::size_t>(
        2 * static_cast<std::size_t>(settings.windowsize) * (asked + 1024), std::size_t{64} << 20));
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    const unsigned batch = static_cast<unsigned>(
        std::min<long>(settings.windowsize, static_cast<long>(batchCapacity)));
    for (unsigned i = 0; i < batch; ++i) {
        vectors[i] = {packets[i], sizeof packets[i]};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
    }
    std::size_t blockSize = 512;
    std::size_t window = 1;
    sockaddr_in peer = server;
    bool gotFirst = false;
    bool optionsSettled = false; // an OACK, or a first DATA without one
    bool gapAcked = false;       // since the last block in sequence
    std::size_t inWindow = 0;
    std::uint16_t expectedBlock = 1;
    int limitSet = settings.timeoutMs;
    setReceiveLimit(sock, limitSet);
    auto progress = std::chrono::steady_clock::now();
    sendto(sock, request, requestLength, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    bool done = false;
    for (int silent = 0; silent < 5 && !done;) {
        // Only progress restarts the timeout; duplicates and strangers leave it running.
        const int left = std::max(1, settings.timeoutMs - msSince(progress));
        if (left != limitSet) {
            limitSet = left;
            setReceiveLimit(sock, limitSet);
        }
        for (unsigned i = 0; i < batch; ++i) {
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        const int got = recvmmsg(sock, messages, batch, MSG_WAITFORONE, nullptr);
        if (got < 0 || settings.timeoutMs - msSince(progress) <= 0) {
            ++silent;
            ++outcome.retransmissions;
            progress = std::chrono::steady_clock::now();
            if (!optionsSettled && !gotFirst) {
                sendto(sock, request, requestLength, 0, reinterpret_cast<const sockaddr*>(&peer),
                       sizeof peer);
            } else {
                sendAck(sock, peer, static_cast<std::uint16_t>(expectedBlock - 1), outcome);
            }
            inWindow = 0;
            if (got < 0) {
                continue;
            }
        }
        for (int m = 0; m < got && !done; ++m) {
            const unsigned char* packet = packets[m];
            const std::size_t length = messages[m].msg_len;
            const sockaddr_in& from = senders[m];
            if (length < 4) {
                continue;
            }
            if (!gotFirst) {
                peer = from; // the server's transfer ID
                gotFirst = true;
            } else if (from.sin_port != peer.sin_port ||
                       from.sin_addr.s_addr != peer.sin_addr.s_addr) {
                continue; // not this transfer's server
            }
            const std::uint16_t opcode = read16(packet);
            if (opcode == 5) {
                outcome.error = "error from server";
                done = true;
            } else if (opcode == 6 && outcome.blocks == 0 && expectedBlock == 1) {
                // An OACK again means the ACK of the first was lost.
                blockSize = acknowledgedBlockSize(packet, length);
                window = acknowledgedOption(packet, length, "windowsize", 1);
                outcome.blockSize = blockSize;
                outcome.windowSize = window;
                optionsSettled = true;
                silent = 0;
                progress = std::chrono::steady_clock::now();
                inWindow = 0;
                sendAck(sock, peer, 0, outcome);
            } else if (opcode == 3) {
                if (!optionsSettled) {
                    // No OACK: the server took none of the options.
                    optionsSettled = true;
                    window = 1;
                    outcome.windowSize = 1;
                }
                const std::uint16_t block = read16(packet + 2);
                if (block != expectedBlock) {
                    // Behind (up to half the block numbers back) or ahead of the one expected.
                    if (static_cast<std::uint16_t>(expectedBlock - block) <= 32768) {
                        ++outcome.duplicates;
                    } else {
                        ++outcome.gaps;
                        if (!gapAcked) {
                            gapAcked = true;
                            inWindow = 0;
                            sendAck(sock, peer, static_cast<std::uint16_t>(expectedBlock - 1),
                                    outcome);
                        }
                    }
                    continue;
                }
                const std::size_t data = length - 4;
                if (expected.size > 0 &&
                    (outcome.bytes + data > expected.size ||
                     std::memcmp(expected.bytes + outcome.bytes, packet + 4, data) != 0)) {
                    outcome.error = "content differs";
                    done = true;
                    continue;
                }
                outcome.bytes += data;
                ++outcome.blocks;
                ++expectedBlock;
                gapAcked = false;
                silent = 0;
                progress = std::chrono::steady_clock::now();
                if (data < blockSize) {
                    outcome.ok = expected.bytes == nullptr || outcome.bytes == expected.size;
                    outcome.error = outcome.ok ? "" : "file too short";
                    sendAck(sock, peer, block, outcome);
                    done = true;
                } else if (++inWindow >= window) {
                    inWindow = 0;
                    sendAck(sock, peer, block, outcome);
                }
            }
        }
    }
    if (!outcome.ok && *outcome.error == '\0') {
        outcome.error = "timed out";
    }
    close(sock);
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    const Expected expected = mapExpected(settings.expect);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    inet_pton(AF_INET, settings.server, &server.sin_addr);

    Outcome total;
    long done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; done < settings.repeat; ++done) {
        const Outcome one = settings.windowsize > 0 ? fetchWindowed(settings, expected, server)
                                                    : fetchOnce(settings, expected, server);
        total.bytes += one.bytes;
        total.blocks += one.blocks;
        total.retransmissions += one.retransmissions;
        total.blockSize = one.blockSize;
        total.windowSize = one.windowSize;
        total.acks += one.acks;
        total.duplicates += one.duplicates;
        total.gaps += one.gaps;
        if (!one.ok) {
            total.error = one.error;
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The window's fields only when one was asked for: the lock-step line stays as it was.
    char windowed[160] = "";
    if (settings.windowsize > 0) {
        std::snprintf(windowed, sizeof windowed,
                      " windowsize=%zu acks=%llu duplicates=%llu gaps=%llu", total.windowSize,
                      static_cast<unsigned long long>(total.acks),
                      static_cast<unsigned long long>(total.duplicates),
                      static_cast<unsigned long long>(total.gaps));
    }
    std::printf("ok=%d downloads=%ld bytes=%llu blocks=%llu seconds=%.6f MBps=%.3f "
                "blocksps=%.0f requestsps=%.1f retransmissions=%llu blksize=%zu%s%s%s\n",
                done == settings.repeat ? 1 : 0, done, static_cast<unsigned long long>(total.bytes),
                static_cast<unsigned long long>(total.blocks), seconds,
                static_cast<double>(total.bytes) / seconds / 1e6,
                static_cast<double>(total.blocks) / seconds, static_cast<double>(done) / seconds,
                static_cast<unsigned long long>(total.retransmissions), total.blockSize, windowed,
                *total.error != '\0' ? " error=" : "", total.error);
    return done == settings.repeat ? 0 : 1;
}
