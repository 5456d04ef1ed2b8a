// The server as the package runs it: on the sockets its socket unit holds and hands to one
// server after another, on a port that is its own, and refusing sockets it cannot serve.
#include "e2e/raw_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace sorvel::test {
namespace {

using std::chrono::milliseconds;

// A UDP socket on [::]:69 as sorvel.socket binds each of its ListenDatagram= lines:
// BindIPv6Only=both, ReusePort=yes. -1 when the port would not have it.
int socketUnitSocket() {
    const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(69);
    if (sock < 0 || setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        return -1;
    }
    return sock;
}

// The sockets a test holds, closed when it ends.
struct HeldSockets {
    std::vector<int> fds;
    ~HeldSockets() {
        for (const int fd : fds) {
            close(fd);
        }
    }
};

// The CPU time the process has used, user and system, in milliseconds.
long cpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) { // utime and stime
            ticks += std::stol(field);
        }
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Eight curl downloads of `name` at once; whether each came whole.
bool eightDownloadsWhole(const TempDir& dir, const std::string& name, const std::string& content) {
    std::vector<std::string> downloads;
    for (int i = 0; i < 8; ++i) {
        downloads.push_back("curl -sS --max-time 30 -o " + dir.file("out" + std::to_string(i)) +
                            " tftp://127.0.0.1/" + name);
    }
    const CommandResult result = runAtOnce(downloads, 60000);
    EXPECT_EQ(result.status, 0) << result.output;
    bool whole = true;
    for (int i = 0; i < 8; ++i) {
        whole = whole && readWholeFile(dir.file("out" + std::to_string(i))) == content;
    }
    return whole;
}

class Service : public RawClientTest {};

// systemd's part played: four sockets bound as the socket unit binds them, kept open, handed
// to one server after another, each stopped with Ctrl-C. Every server serves, then idles: no
// worker spins on a socket the server before it left, and no line appears that no datagram
// caused.
TEST_F(Service, EachServerOnTheSocketUnitsSocketsServesThenIdles) {
    HeldSockets unit;
    for (int i = 0; i < 4; ++i) {
        unit.fds.push_back(socketUnitSocket());
        ASSERT_GE(unit.fds.back(), 0);
    }
    const std::string content = patternBytes(300000, 3);
    dir.write("image", content);
    dir.write("small", patternBytes(100));
    for (int generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE("server " + std::to_string(generation));
        ServerOptions options;
        options.handedSockets = unit.fds;
        server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-clients", "128", "-workers", "4", "-summary", "-root",
                                     dir.path()},
            options);
        ASSERT_TRUE(askUntilAnswered(client, "127.0.0.1", 69, rrq("small"),
                                     dataPacket(1, patternBytes(100))));
        send(ack(1));
        EXPECT_TRUE(eightDownloadsWhole(dir, "image", content));
        // Idle for two seconds, measured rather than waited for.
        const long before = cpuMs(server->pid());
        std::this_thread::sleep_for(milliseconds(2000));
        EXPECT_LE(cpuMs(server->pid()) - before, 20) << "CPU spent idle";
        EXPECT_EQ(server->interrupt(), 0);
        EXPECT_EQ(server->output().find("Too short packet"), std::string::npos) << server->output();
    }
}

// A second server on the port fails to start, as with one worker, whatever -workers says on
// either side; a socket another program joins to the port of a server with several workers
// gets none of its clients' datagrams, and every download stays whole.
TEST_F(Service, ThePortIsTheServersOwn) {
    const std::string content = patternBytes(300000, 4);
    dir.write("image", content);
    for (const std::string first : {"1", "2", "4"}) {
        SCOPED_TRACE("first with -workers " + first);
        start({"-clients", "8", "-workers", first});
        for (const std::string second : {"1", "2", "4"}) {
            SCOPED_TRACE("second with -workers " + second);
            ServerProcess other({"-clients", "8", "-workers", second, "-root", dir.path()});
            EXPECT_EQ(other.waitExit(), 2);
            EXPECT_NE(other.output().find("server bind(): Address already in use\n"),
                      std::string::npos)
                << other.output();
        }
        HeldSockets joined;
        joined.fds.push_back(socketUnitSocket());
        if (first == "1") {
            EXPECT_LT(joined.fds.back(), 0) << "one worker shares its port with nobody";
        } else {
            ASSERT_GE(joined.fds.back(), 0) << "the port would not take a socket of the user's";
        }
        EXPECT_TRUE(eightDownloadsWhole(dir, "image", content));
        if (joined.fds.back() >= 0) {
            char byte = 0;
            EXPECT_LT(recv(joined.fds.back(), &byte, 1, MSG_DONTWAIT), 0)
                << "a datagram reached the joined socket";
        }
        EXPECT_EQ(server->interrupt(), 0);
    }
}

// Handed over what it cannot serve, the server says so and ends with status 1, leaving no
// port of its own bound.
TEST_F(Service, SocketsThatCannotServeEndTheServer) {
    HeldSockets held;
    held.fds.push_back(socketUnitSocket());
    int unixPair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unixPair), 0);
    held.fds.insert(held.fds.end(), {unixPair[0], unixPair[1]});
    const struct {
        const char* what;
        std::vector<int> sockets;
        const char* listenFds;
        const char* line;
    } cases[] = {
        {"more than can be taken",
         {held.fds[0]},
         "65",
         "LISTEN_FDS is not a count of sockets from 1 to 64\n"},
        {"no count", {held.fds[0]}, "1x", "LISTEN_FDS is not a count of sockets from 1 to 64\n"},
        {"a Unix datagram socket",
         {unixPair[0]},
         "",
         "The socket handed over is not an IPv4 or IPv6 socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.handedSockets = c.sockets;
        options.listenFds = c.listenFds;
        ServerProcess handed({"-clients", "8", "-root", dir.path()}, options);
        EXPECT_EQ(handed.waitExit(), 1);
        EXPECT_NE(handed.output().find(c.line), std::string::npos) << handed.output();
    }
}

} // namespace
} // namespace sorvel::test
