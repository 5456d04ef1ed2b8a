// Fuzzes the rule file and the mapping. The input is a rule file, a zero byte, and the name
// a client asks for (cut to what a request can carry); whatever loads maps the name for an
// IPv4, an IPv4-mapped and an IPv6 client, by the JIT and by the interpreter, into a full
// buffer and into a short one. A result must end within its capacity and write nothing past
// it, and a name that is not rewritten must leave the buffer as it was.
#include "protocol/name_rules.h"
#include "state/connection.h"

#include <cstring>

namespace {

sorvel::MatchSpace space;
sorvel::PeerAddress clients[3];

// Room past the capacity, where nothing may be written.
constexpr std::size_t guardBytes = 16;
constexpr std::size_t shortCapacity = 12;
constexpr char untouched = '\x7f';

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

void mapInto(const sorvel::NameRules& rules, const char* name, const sorvel::PeerAddress& client,
             std::size_t capacity) {
    char mapped[sorvel::mappedNameCapacity + guardBytes];
    std::memset(mapped, untouched, sizeof mapped);
    const sorvel::NameMapping mapping =
        sorvel::mapName(rules, space, name, client, mapped, capacity);
    std::size_t written = 0;
    if (mapping == sorvel::NameMapping::Rewritten) {
        const void* zero = std::memchr(mapped, '\0', capacity);
        check(zero != nullptr);
        written = static_cast<std::size_t>(static_cast<const char*>(zero) - mapped) + 1;
    }
    for (std::size_t i = written; i < sizeof mapped; ++i) {
        check(mapped[i] == untouched);
    }
}

void mapForEveryClient(const sorvel::NameRules& rules, const char* name) {
    for (const sorvel::PeerAddress& client : clients) {
        mapInto(rules, name, client, sorvel::mappedNameCapacity);
        mapInto(rules, name, client, shortCapacity);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(sorvel::reserveMatchSpace(space));
    check(sorvel::parseAddressLiteral("192.0.2.169", clients[0]));
    check(sorvel::parseAddressLiteral("::ffff:192.0.2.169", clients[1]));
    check(sorvel::parseAddressLiteral("2001:db8::1", clients[2]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const auto* zero = static_cast<const char*>(std::memchr(text, '\0', size));
    const std::size_t rulesLength = zero != nullptr ? static_cast<std::size_t>(zero - text) : size;
    char name[sorvel::fileNameCapacity] = {};
    if (zero != nullptr) {
        const std::size_t left = size - rulesLength - 1;
        std::memcpy(name, zero + 1, left < sizeof name - 1 ? left : sizeof name - 1);
    }
    sorvel::NameRules rules{};
    char error[sorvel::ruleErrorCapacity];
    if (!sorvel::loadNameRulesFromText(text, rulesLength, "fuzz.rules", rules, error,
                                       sizeof error)) {
        check(std::memchr(error, '\0', sizeof error) != nullptr && rules.count == 0);
        return 0;
    }
    mapForEveryClient(rules, name);
    for (std::size_t i = 0; i < rules.count; ++i) {
        rules.rules[i].jitCompiled = false;
    }
    mapForEveryClient(rules, name);
    // The arena is sized for the interpreter's largest frames: a lack of room would fail
    // names that the heap limit lets through.
    check(space.arena->refusals == 0);
    sorvel::releaseNameRules(rules);
    return 0;
}
