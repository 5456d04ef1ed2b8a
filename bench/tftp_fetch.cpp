// A fast lock-step TFTP download client for benchmarks: one RRQ with the chosen options,
// an ACK for every block, block numbers rolling over, the content checked against the
// expected file, and one machine-readable result line.
//
//   tftp_fetch [--server A] [--port P] [--blksize N] [--tsize] [--expect FILE]
//              [--repeat N] [--timeout-ms T] NAME
//
// Servers that answer from a new port (a new transfer ID) are followed there, so the same
// client measures sorvel and the servers that fork or open a socket per transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const char* error = "";
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tftp_fetch [--server A] [--port P] [--blksize N] [--tsize] "
                         "[--expect FILE] [--repeat N] [--timeout-ms T] NAME\n");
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
    return at;
}

std::uint16_t read16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The blksize an OACK acknowledges, or 512 when it names none.
std::size_t acknowledgedBlockSize(const unsigned char* oack, std::size_t length) {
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
        if (strcasecmp(name, "blksize") == 0) {
            return static_cast<std::size_t>(std::strtoul(value, nullptr, 10));
        }
        at = valueAt + strnlen(value, length - valueAt) + 1;
    }
    return 512;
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
        const Outcome one = fetchOnce(settings, expected, server);
        total.bytes += one.bytes;
        total.blocks += one.blocks;
        total.retransmissions += one.retransmissions;
        total.blockSize = one.blockSize;
        if (!one.ok) {
            total.error = one.error;
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ok=%d downloads=%ld bytes=%llu blocks=%llu seconds=%.6f MBps=%.3f "
                "blocksps=%.0f requestsps=%.1f retransmissions=%llu blksize=%zu%s%s\n",
                done == settings.repeat ? 1 : 0, done, static_cast<unsigned long long>(total.bytes),
                static_cast<unsigned long long>(total.blocks), seconds,
                static_cast<double>(total.bytes) / seconds / 1e6,
                static_cast<double>(total.blocks) / seconds, static_cast<double>(done) / seconds,
                static_cast<unsigned long long>(total.retransmissions), total.blockSize,
                *total.error != '\0' ? " error=" : "", total.error);
    return done == settings.repeat ? 0 : 1;
}
