// The kernel's neighbour table asked as the server asks it: a veth pair whose far end lives in
// a namespace of its own, entries set by hand and learned from the far end's datagrams, each
// looked up by address and interface; a datagram received as the server receives it, whose
// interface and sender lead to the far end's link-layer address; and answers to earlier
// requests, left unread on the socket, passed over by the next lookup.
#include "e2e/harness.h"
#include "platform/neighbour.h"
#include "platform/receive.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace sorvel::test {
namespace {

constexpr std::uint16_t serverPort = 6979;
// The far end's address, and the one the entries set by hand hold, as the server names them.
constexpr const char* farLinkText = "02-5e-00-00-78-02";
constexpr const char* setByHandText = "02-5e-00-00-78-03";
// As `ip neigh` shows the far end's address on a learned entry, in whatever state it is.
constexpr const char* learnedFromFar = "lladdr 02:5e:00:00:78:02";
// An interface index no interface of the namespace has.
constexpr int missingInterface = 424242;

// This end of the pair, sn0, stays in the test's namespace; the far end, sn1, moves into the
// holder's. The far end's datagrams to this end make it ask for this end's addresses (ARP,
// and IPv6's neighbour solicitation), and the kernel here learns the far end's address from
// the asking, as it does from any client that sends a request.
const char* linkScript = R"sh(
set -eu
holder=$1 port=$2
far() { nsenter -t "$holder" -n "$@"; }
bounded() {
    for _ in $(seq 500); do "$@" && return 0; sleep 0.01; done
    echo "never: $*"; return 1
}
moved() { [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ]; }
# Up at both ends, the IPv6 addresses usable (their link-local ones, still being checked for
# duplicates, are not needed).
settled() {
    ip link show sn0 | grep -q LOWER_UP && ! ip -6 addr show dev sn0 tentative | grep -q fd00: &&
        ! far ip -6 addr show dev sn1 tentative | grep -q fd00:
}
learned() { ip neigh show "$1" dev sn0 | grep -q lladdr; }

ip link add sn0 type veth peer name sn1
ip link set sn1 address 02:5e:00:00:78:02
ip addr add 10.78.0.1/24 dev sn0
ip -6 addr add fd00:78::1/64 dev sn0 nodad
ip link set sn0 up
bounded moved
ip link set sn1 netns "$holder"
far sh -c 'ip link set lo up; ip addr add 10.78.0.2/24 dev sn1
           ip -6 addr add fd00:78::2/64 dev sn1 nodad; ip link set sn1 up'

ip neigh add 10.78.0.3 lladdr 02:5e:00:00:78:03 dev sn0 nud permanent
ip neigh add fd00:78::3 lladdr 02:5e:00:00:78:03 dev sn0 nud permanent
ip neigh add 10.78.0.9 dev sn0 nud incomplete
ip neigh add 10.78.0.10 dev sn0 nud failed
ip neigh add 10.78.0.11 lladdr 02:5e:00:00:78:0b dev sn0 nud noarp

bounded settled
far bash -c "echo far > /dev/udp/10.78.0.1/$port; echo far > /dev/udp/fd00:78::1/$port"
bounded learned 10.78.0.2
bounded learned fd00:78::2
)sh";

// The far end's namespace lives as long as this sleeping process, which the test starts and
// ends by its PID.
pid_t startHolder() {
    const char* argv[] = {"unshare", "-n", "sleep", "60", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return -1;
    }
    return pid;
}

void endHolder(pid_t pid) {
    kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the holder " << pid << " outlived its SIGKILL";
            return;
        }
        usleep(10000);
    }
}

class NeighbourTable : public testing::Test {
  protected:
    void SetUp() override {
        // The server's kind of socket, bound before the far end sends, so that its datagrams
        // find it and no port-unreachable error goes back to stir the entries.
        server = createUdpSocket(AF_INET6);
        ASSERT_NE(server, invalidSocket);
        ASSERT_TRUE(acceptBothFamilies(server));
        ASSERT_TRUE(reportLocalAddresses(server, AF_INET6));
        ASSERT_EQ(bindSocket(server, ipv6AnyAddress(htons(serverPort))), 0);
        holder = startHolder();
        ASSERT_GT(holder, 0);
        const CommandResult made = runCommand(
            {"bash", "-c", linkScript, "link", std::to_string(holder), std::to_string(serverPort)},
            20000);
        ASSERT_EQ(made.status, 0) << made.output;
        nearIndex = static_cast<int>(if_nametoindex("sn0"));
        ASSERT_GT(nearIndex, 0);
        table = openNeighbourTable();
        ASSERT_NE(table, invalidSocket) << std::strerror(errno);
    }

    void TearDown() override {
        if (table != invalidSocket) {
            closeSocket(table);
        }
        if (server != invalidSocket) {
            closeSocket(server);
        }
        // Deleting this end deletes the far end too, so that a test run after this one in the
        // same namespace makes the pair anew.
        static_cast<void>(runCommand({"ip", "link", "del", "sn0"}, 5000));
        if (holder > 0) {
            endHolder(holder);
        }
    }

    Socket server = invalidSocket;
    Socket table = invalidSocket;
    pid_t holder = -1;
    int nearIndex = 0;
};

enum class Asked {
    OnTheLink,   // sn0, whose table holds the entries
    OnLoopback,  // an interface that exists, and has none of them
    OnNoneThere, // an index no interface has
    Unsaid,      // 0, as from a receive that did not say
};

struct LookupCase {
    const char* name;
    const char* address;
    Asked asked;
    const char* found;      // the address the lookup gives, in the server's text; null for none
    int reason;             // errno when it gives none
    const char* tableHolds; // in `ip neigh`'s line for the address on sn0; null for no line
};

const LookupCase lookupCases[] = {
    {"IPv4, learned", "10.78.0.2", Asked::OnTheLink, farLinkText, 0, learnedFromFar},
    {"IPv4 as the dual-stack socket gives it", "::ffff:10.78.0.2", Asked::OnTheLink, farLinkText, 0,
     learnedFromFar},
    {"IPv6, learned", "fd00:78::2", Asked::OnTheLink, farLinkText, 0, learnedFromFar},
    {"IPv4, set by hand", "10.78.0.3", Asked::OnTheLink, setByHandText, 0, "PERMANENT"},
    {"IPv6, set by hand", "fd00:78::3", Asked::OnTheLink, setByHandText, 0, "PERMANENT"},
    {"IPv4 with no entry", "10.78.0.77", Asked::OnTheLink, nullptr, ENOENT, nullptr},
    {"IPv6 with no entry", "fd00:78::77", Asked::OnTheLink, nullptr, ENOENT, nullptr},
    {"IPv4 on another interface", "10.78.0.2", Asked::OnLoopback, nullptr, ENOENT, learnedFromFar},
    {"IPv6 on another interface", "fd00:78::2", Asked::OnLoopback, nullptr, ENOENT, learnedFromFar},
    {"on an interface that is not there", "10.78.0.2", Asked::OnNoneThere, nullptr, ENODEV,
     learnedFromFar},
    {"on no interface", "10.78.0.2", Asked::Unsaid, nullptr, ENODEV, learnedFromFar},
    {"still being resolved", "10.78.0.9", Asked::OnTheLink, nullptr, ENOENT, "INCOMPLETE"},
    {"failed to resolve", "10.78.0.10", Asked::OnTheLink, nullptr, ENOENT, "FAILED"},
    {"resolving nothing", "10.78.0.11", Asked::OnTheLink, nullptr, ENOENT, "NOARP"},
};

// `ip neigh`'s line for the address among the lines of sn0's table, or "".
std::string entryLine(const std::string& entries, const PeerAddress& address) {
    char text[addressTextCapacity];
    formatAddress(address, text, sizeof text);
    std::istringstream lines(entries);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(std::string(text) + " ", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST_F(NeighbourTable, EachAddressGivesTheLinkAddressOfItsUsableEntryOnItsInterface) {
    const auto indexFor = [this](Asked asked) {
        switch (asked) {
        case Asked::OnTheLink:
            return nearIndex;
        case Asked::OnLoopback:
            return static_cast<int>(if_nametoindex("lo"));
        case Asked::OnNoneThere:
            return missingInterface;
        case Asked::Unsaid:
            return 0;
        }
        return 0;
    };
    char unused[IF_NAMESIZE];
    ASSERT_EQ(if_indextoname(static_cast<unsigned>(missingInterface), unused), nullptr);
    std::vector<PeerAddress> addresses;
    for (const LookupCase& c : lookupCases) {
        SCOPED_TRACE(c.name);
        PeerAddress address{};
        ASSERT_TRUE(parseAddressLiteral(c.address, address)) << c.address;
        addresses.push_back(address);
        LinkAddress link{};
        errno = 0;
        const bool found = lookupNeighbour(table, indexFor(c.asked), address, link);
        const int reason = errno;
        EXPECT_EQ(found, c.found != nullptr) << std::strerror(reason);
        if (found && c.found != nullptr) {
            char text[linkAddressTextCapacity];
            formatLinkAddress(link, text, sizeof text);
            EXPECT_STREQ(text, c.found);
        } else if (!found) {
            EXPECT_EQ(reason, c.reason) << std::strerror(reason);
        }
    }
    // Looked at after the lookups, which change no entry: each state was there while it was
    // asked, since none of them comes back once it is gone.
    const CommandResult entries = runCommand({"ip", "neigh", "show", "nud", "all", "dev", "sn0"});
    ASSERT_EQ(entries.status, 0) << entries.output;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const LookupCase& c = lookupCases[i];
        const std::string line = entryLine(entries.output, addresses[i]);
        if (c.tableHolds == nullptr) {
            EXPECT_EQ(line, "") << c.name;
        } else {
            EXPECT_NE(line.find(c.tableHolds), std::string::npos)
                << c.name << ": " << c.tableHolds << " not in \"" << line << "\"";
        }
    }
}

TEST_F(NeighbourTable, AReceivedDatagramLeadsToItsSendersLinkAddress) {
    ReceiveBatch batch{};
    unsigned char buffers[maxReceiveBatch][64];
    for (std::size_t i = 0; i < maxReceiveBatch; ++i) {
        setReceiveBuffer(batch, i, buffers[i], sizeof buffers[i]);
    }
    Receiver receiver = makeReceiver(server);
    std::vector<PeerAddress> senders;
    std::vector<LocalAddress> locals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (senders.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const auto msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
        int count = 0;
        ASSERT_NE(waitAndReceive(receiver, std::max<std::int64_t>(msLeft, 1), batch,
                                 maxReceiveBatch, count),
                  Received::Failed);
        for (int i = 0; i < count; ++i) {
            senders.push_back(batch.senders[i]);
            locals.push_back(batch.locals[i]);
        }
    }
    ASSERT_EQ(senders.size(), 2U) << "the far end's datagrams never came";
    EXPECT_NE(isIpv4(senders[0]), isIpv4(senders[1])) << "not one of each family";
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const PeerText shown = peerText(senders[i]);
        SCOPED_TRACE(shown.text);
        EXPECT_EQ(locals[i].interfaceIndex, nearIndex);
        LinkAddress link{};
        ASSERT_TRUE(lookupNeighbour(table, locals[i].interfaceIndex, senders[i], link))
            << std::strerror(errno);
        char text[linkAddressTextCapacity];
        formatLinkAddress(link, text, sizeof text);
        EXPECT_STREQ(text, farLinkText);
    }
}

// A get of one IPv4 entry, as a lookup sends it, but with a sequence number of the test's
// own and never read: what an earlier lookup that gave up waiting leaves on the socket.
bool leaveAnswerUnread(Socket table, int interfaceIndex, const char* ipv4, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        ndmsg entry;
        rtattr destination;
        in_addr address;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.entry.ndm_family = AF_INET;
    request.entry.ndm_ifindex = interfaceIndex;
    request.destination.rta_len = sizeof request.destination + sizeof request.address;
    request.destination.rta_type = NDA_DST;
    return inet_pton(AF_INET, ipv4, &request.address) == 1 &&
           send(table, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
}

TEST_F(NeighbourTable, AnswersLeftFromEarlierRequestsArePassedOver) {
    // An entry with another link-layer address, and an error, wait ahead of the answer.
    ASSERT_TRUE(leaveAnswerUnread(table, nearIndex, "10.78.0.3", 0xfffffff0U));
    ASSERT_TRUE(leaveAnswerUnread(table, nearIndex, "10.78.0.77", 0xfffffff1U));
    PeerAddress far{};
    ASSERT_TRUE(parseAddressLiteral("10.78.0.2", far));
    LinkAddress link{};
    ASSERT_TRUE(lookupNeighbour(table, nearIndex, far, link)) << std::strerror(errno);
    char text[linkAddressTextCapacity];
    formatLinkAddress(link, text, sizeof text);
    EXPECT_STREQ(text, farLinkText);
}

struct TextCase {
    LinkAddress link;
    std::size_t capacity;
    const char* text;
};

TEST(NeighbourText, LowerCaseHexInPairsJoinedByDashesCutToTheCapacity) {
    const TextCase cases[] = {
        {{{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb}}, linkAddressTextCapacity, "01-02-03-04-aa-bb"},
        {{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, linkAddressTextCapacity, "00-00-00-00-00-00"},
        {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, linkAddressTextCapacity, "ff-ff-ff-ff-ff-ff"},
        {{{0x0a, 0xb0, 0x5e, 0x00, 0x53, 0xc1}}, linkAddressTextCapacity, "0a-b0-5e-00-53-c1"},
        // A buffer too short gets as much as fits and its terminating zero, nothing beyond.
        {{{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb}}, 9, "01-02-03"},
        {{{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb}}, linkAddressTextCapacity - 1, "01-02-03-04-aa-b"},
    };
    for (const TextCase& c : cases) {
        char text[linkAddressTextCapacity + 4];
        std::memset(text, '#', sizeof text);
        formatLinkAddress(c.link, text, c.capacity);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[c.capacity], '#') << c.text << ": written past the capacity";
    }
}

} // namespace
} // namespace sorvel::test
