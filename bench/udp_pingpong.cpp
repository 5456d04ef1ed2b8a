// The floor of any lock-step transfer on this machine: a 4-byte request answered by a
// datagram of the block's size, over loopback, between two processes.
//
//   udp_pingpong serve PORT          answers each request with a datagram of the size it asks
//   udp_pingpong run PORT SIZE COUNT prints the round trips per second for that size
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int serve(int port) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = loopback(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    static unsigned char buffer[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 4) {
            continue;
        }
        // The request carries the size of the answer wanted, as TFTP's ACK carries a number.
        const std::size_t size = static_cast<std::size_t>(buffer[2]) << 8 | buffer[3];
        sendto(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

int run(int port, long size, long count) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in server = loopback(port);
    connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    unsigned char request[4] = {0, 4, static_cast<unsigned char>((size >> 8) & 0xff),
                                static_cast<unsigned char>(size & 0xff)};
    static unsigned char buffer[65536];
    timeval limit{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        send(sock, request, sizeof request, 0);
        if (recv(sock, buffer, sizeof buffer, 0) < 0) {
            std::fprintf(stderr, "no answer\n");
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("size=%ld roundtrips=%ld seconds=%.6f roundtripsps=%.0f MBps=%.3f\n", size, count,
                seconds, static_cast<double>(count) / seconds,
                static_cast<double>(count) * static_cast<double>(size - 4) / seconds / 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        return serve(std::atoi(argv[2]));
    }
    if (argc == 5 && std::strcmp(argv[1], "run") == 0) {
        return run(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]));
    }
    std::fprintf(stderr, "usage: udp_pingpong serve PORT | run PORT SIZE COUNT\n");
    return 2;
}
