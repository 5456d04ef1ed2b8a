// Fuzzes the server's per-datagram path: a sequence of datagrams from five senders, and
// timeouts, goes through the receive loop's routing and the transfer rules, the decoder and
// the state machine, on a real loopback socket over real files in a temporary directory,
// with one client at a time or four at once. Time is the fuzzer's: nothing waits.
//
// Input: one byte whose lowest bit picks the table (set: four clients at once, clear: one),
// then records of [kind][length high][length low][bytes...]. Kind 0xff is a timeout: time
// moves on by a whole retransmission timeout. In any other kind, the remainder of 5 of the
// lowest three bits picks the sender (four ports on one address, one on another), and bits 3
// to 6 how many steps of 16 ms pass before the datagram arrives.
#include "platform/console_output.h"
#include "server/serve.h"
#include "state/config.h"
#include "state/transfer_table.h"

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

constexpr int senderCount = 5;
constexpr std::uint32_t timeoutMs = 1000;
constexpr std::uint32_t stepMs = 16;

struct World {
    ServerConfig oneClientSettings;
    ServerConfig fourClientsSettings;
    ClientLimit oneClientLimit;
    ClientLimit fourClientsLimit;
    ServeContext oneClientContext;
    ServeContext fourClientsContext;
    TransferTable oneClient;
    TransferTable fourClients;
    int peers[senderCount];
    PeerAddress senders[senderCount];
};

World world;

int boundSocket(const char* address, PeerAddress& bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    in_addr host{};
    inet_pton(AF_INET, address, &host);
    bound = ipv4Address(host.s_addr, 0);
    if (fd < 0 || bind(fd, asSockaddr(bound), bound.length) != 0 ||
        getsockname(fd, asSockaddr(bound), &bound.length) != 0) {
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
    serverConfig.retransmitTimeoutMs = static_cast<std::int32_t>(timeoutMs);
}

void drainPeers() {
    char sink[65536];
    for (int fd : world.peers) {
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
}

// A window in flight, a single block for a lock-step transfer, is never empty, never longer
// than granted, and lies in cells read and not yet acknowledged, which the store holds.
bool windowHolds(const Connection& conn) {
    const Window& window = conn.window;
    if (conn.state != ConnState::DataSent) {
        return true;
    }
    return window.first < window.end && window.end - window.first <= window.size &&
           window.end <= window.storedEnd && window.storedEnd - window.first <= window.cellCount;
}

// What must hold after every step, whatever came in: the ring is whole, no reply went out
// more often than the limit, an entry holds a file exactly while it runs a transfer, so no
// path can leak a descriptor, and a window lies where it must.
void checkInvariants(const TransferTable& table) {
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const Connection& conn = table.entries[i];
        const bool fileOpen = conn.file != noFile;
        if (conn.slotIndex >= slotCount || conn.transmitCount > maxTransmitsAsked ||
            conn.timerTransmits > conn.context->settings->maxTransmits ||
            fileOpen != (conn.state != ConnState::Closed) || conn.slots[0] == conn.slots[1] ||
            conn.slots[1] == conn.slots[2] || conn.slots[0] == conn.slots[2] ||
            !windowHolds(conn)) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static_cast<void>(std::freopen("/dev/null", "w", stdout));
    makeRoot();
    PeerAddress server{};
    const int sock = boundSocket("127.0.0.1", server);
    world.oneClientSettings = serverConfig;
    world.fourClientsSettings = serverConfig;
    world.fourClientsSettings.clients = 4;
    world.oneClientContext = makeServeContext(world.oneClientSettings, world.oneClientLimit);
    // Four clients as two workers share them: a place given back at the last block.
    world.fourClientsContext =
        makeServeContext(world.fourClientsSettings, world.fourClientsLimit, 2);
    if (!createTransferTable(world.oneClient, 1, sock, world.oneClientContext) ||
        !createTransferTable(world.fourClients, 4, sock, world.fourClientsContext)) {
        std::abort();
    }
    const char* addresses[senderCount] = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
                                          "127.0.0.2"};
    for (int i = 0; i < senderCount; ++i) {
        world.peers[i] = boundSocket(addresses[i], world.senders[i]);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool several = (data[0] & 1) != 0;
    TransferTable& table = several ? world.fourClients : world.oneClient;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        resetConnection(table.entries[i]);
    }
    DecodedPacket packet{};
    std::uint32_t now = 0;
    std::size_t at = 1;
    while (at + 3 <= size) {
        const unsigned kind = data[at];
        const std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
        at += 3;
        if (kind == 0xff) {
            now += timeoutMs;
            bool serverEnds = false;
            static_cast<void>(handleDueTimeouts(table, now, serverEnds));
            checkInvariants(table);
            continue;
        }
        now += ((kind >> 3) & 0x0f) * stepMs;
        const std::size_t taken = length < size - at ? length : size - at;
        PacketSlot*& spare = table.spares[0];
        std::memcpy(spare->data, data + at, taken);
        spare->length = static_cast<std::uint32_t>(taken);
        at += taken;
        Connection* handler = routeDatagram(
            table, spare, world.senders[(kind & 0x07) % senderCount], LocalAddress{}, packet, now);
        if (handler != nullptr) {
            static_cast<void>(settleFailedSend(*handler, now));
        }
        bool serverEnds = false;
        static_cast<void>(handleDueTimeouts(table, now, serverEnds));
        checkInvariants(table);
    }
    drainPeers();
    flushConsole(); // standard output is /dev/null: the lines only must not pile up
    return 0;
}
