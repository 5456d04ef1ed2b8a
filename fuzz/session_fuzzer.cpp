// Fuzzes the server's per-datagram path: a sequence of datagrams from three senders, and
// timeouts, goes through the receive loop's checks, the decoder and the state machine, on a
// real loopback socket over real files in a temporary directory.
//
// Input: records of [kind][length high][length low][bytes...]. The kind's remainder of 3
// picks the sender (two ports on one address, and another address); kind 0xff is a timeout.
#include "server/serve.h"
#include "state/config.h"
#include "state/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace sorvel;

constexpr int senderCount = 3;

struct World {
    Connection* conn;
    int peers[senderCount];
    Sender senders[senderCount];
};

World world;

int boundSocket(const char* address, Ipv4Address& bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bound = Ipv4Address{};
    bound.sin_family = AF_INET;
    inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t length = sizeof bound;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        std::perror("loopback socket");
        std::abort();
    }
    return fd;
}

void writeFile(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static_cast<void>(write(fd, bytes.data(), bytes.size()));
    close(fd);
}

char root[] = "/tmp/sorvel-fuzz-XXXXXX";

void removeRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// A small tree: files around the block sizes, a directory and a FIFO. It goes when the
// process ends.
void makeRoot() {
    if (mkdtemp(root) == nullptr) {
        std::abort();
    }
    std::atexit(removeRoot);
    const std::string base = root;
    for (std::size_t size : {0u, 1u, 8u, 511u, 512u, 513u, 1500u, 70000u}) {
        writeFile(base + "/" + std::to_string(size), size);
    }
    mkdir((base + "/d").c_str(), 0755);
    writeFile(base + "/d/f", 600);
    mkfifo((base + "/fifo").c_str(), 0644);
    setDefaultConfig(serverConfig);
    std::strcpy(serverConfig.rootDir, root);
}

void drainPeers() {
    char sink[65536];
    for (int fd : world.peers) {
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static_cast<void>(std::freopen("/dev/null", "w", stdout));
    makeRoot();
    world.conn = new Connection{};
    Ipv4Address server{};
    world.conn->sock = boundSocket("127.0.0.1", server);
    const char* addresses[senderCount] = {"127.0.0.1", "127.0.0.1", "127.0.0.2"};
    for (int i = 0; i < senderCount; ++i) {
        world.peers[i] = boundSocket(addresses[i], world.senders[i].address);
        world.senders[i].length = sizeof(Ipv4Address);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Connection& conn = *world.conn;
    resetConnection(conn);
    DecodedPacket packet{};
    std::size_t at = 0;
    while (at + 3 <= size) {
        const unsigned kind = data[at];
        const std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        at += 3;
        if (kind == 0xff) {
            if (conn.state != ConnState::Closed) {
                handleTimeout(conn);
            }
            continue;
        }
        const std::size_t taken = length < size - at ? length : size - at;
        PacketSlot& slot = receiveSlot(conn);
        std::memcpy(slot.data, data + at, taken);
        slot.length = static_cast<std::uint32_t>(taken);
        at += taken;
        handleDatagram(conn, slot, world.senders[kind % senderCount], packet);
        // A closed connection holds no file, so no path can leak a descriptor; a running
        // transfer always holds its file.
        const bool fileOpen = conn.file != noFile;
        if (conn.slotIndex >= slotCount || conn.transmitCount > serverConfig.maxTransmits ||
            fileOpen != (conn.state != ConnState::Closed)) {
            __builtin_trap();
        }
    }
    drainPeers();
    return 0;
}
