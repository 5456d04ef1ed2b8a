// A requested name run through the rules. Two names on the stack take turns as a rule's
// subject and its result; PCRE2 matches in the worker's match space, so nothing here or
// below it reaches the system allocator.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "protocol/name_rules.h"
#include "protocol/rule_replacement.h"

#include <pcre2.h>

#include <cstring>

namespace sorvel {

namespace {

// 32 hex digits of an IPv6 address, and the terminating zero.
constexpr std::size_t addressHexCapacity = 33;

struct NameText {
    char text[mappedNameCapacity];
    std::size_t length; // always below mappedNameCapacity, so the zero fits
};

// The client's two texts a replacement may ask for, written the first time one does.
struct ClientTexts {
    const PeerAddress* address;
    bool formatted;
    char text[addressTextCapacity];
    char hex[addressHexCapacity];
};

enum class CaseChange : std::uint8_t { None, Upper, Lower };

enum class RuleRun : std::uint8_t { NotMatched, Matched, Failed };

// What follows a rule.
enum class Next : std::uint8_t { NextRule, StartOver, Stop, Refuse, Fail };

// The address's bytes as pxelinux names its configuration files: an IPv4 address, also one
// that came mapped on the dual-stack socket, has 4.
void formatHex(const PeerAddress& address, char* hex) {
    unsigned char bytes[sizeof(in6_addr)];
    std::size_t count = 0;
    if (address.storage.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address.storage, sizeof ipv4);
        std::memcpy(bytes, &ipv4.sin_addr, sizeof ipv4.sin_addr);
        count = sizeof ipv4.sin_addr;
    } else if (address.storage.ss_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, &address.storage, sizeof ipv6);
        const std::size_t skipped = isIpv4(address) ? sizeof(in6_addr) - sizeof(in_addr) : 0;
        count = sizeof(in6_addr) - skipped;
        std::memcpy(bytes, ipv6.sin6_addr.s6_addr + skipped, count);
    }
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4U];
        hex[2 * i + 1] = digits[bytes[i] & 0xFU];
    }
    hex[2 * count] = '\0';
}

void formatClient(ClientTexts& client) {
    if (!client.formatted) {
        formatAddress(*client.address, client.text, sizeof client.text);
        formatHex(*client.address, client.hex);
        client.formatted = true;
    }
}

char changeCase(char c, CaseChange change) {
    if (change == CaseChange::Upper && c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 'a' + 'A');
    }
    if (change == CaseChange::Lower && c >= 'A' && c <= 'Z') {
        return static_cast<char>(c - 'A' + 'a');
    }
    return c;
}

// False when the bytes do not fit.
bool append(NameText& name, const char* bytes, std::size_t length,
            CaseChange change = CaseChange::None) {
    if (length > mappedNameCapacity - 1 - name.length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        name.text[name.length++] = changeCase(bytes[i], change);
    }
    return true;
}

// One match's replacement, its escapes expanded. `pairs` of the offsets are set.
bool expand(const NameRule& rule, const NameText& subject, const PCRE2_SIZE* offsets,
            std::uint32_t pairs, ClientTexts& client, NameText& out) {
    CaseChange change = CaseChange::None;
    const char* end = rule.replacement + rule.replacementLength;
    for (const char* at = rule.replacement; at < end;) {
        const ReplacementPiece piece = readPiece(at, end);
        at += piece.length;
        bool fits = true;
        switch (piece.kind) {
        case PieceKind::Literal:
            fits = append(out, &piece.character, 1, change);
            break;
        case PieceKind::Group: {
            const PCRE2_SIZE* group = offsets + 2 * std::size_t{piece.group};
            if (piece.group < pairs && group[0] != PCRE2_UNSET) {
                fits = append(out, subject.text + group[0], group[1] - group[0], change);
            }
            break;
        }
        case PieceKind::ClientText:
            formatClient(client);
            fits = append(out, client.text, std::strlen(client.text), change);
            break;
        case PieceKind::ClientHex:
            formatClient(client);
            fits = append(out, client.hex, std::strlen(client.hex), change);
            break;
        case PieceKind::Upper:
            change = CaseChange::Upper;
            break;
        case PieceKind::Lower:
            change = CaseChange::Lower;
            break;
        case PieceKind::EndCase:
            change = CaseChange::None;
            break;
        case PieceKind::UnknownEscape: // refused at load
        case PieceKind::LoneBackslash:
            break;
        }
        if (!fits) {
            return false;
        }
    }
    return true;
}

int matchFrom(const NameRule& rule, MatchSpace& space, const NameText& subject,
              std::size_t offset) {
    return pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(subject.text), subject.length,
                       offset, rule.jitCompiled ? 0U : PCRE2_NO_JIT, space.matchData,
                       space.context);
}

// The subject up to the match, the match's replacement, and the end of the match into `out`;
// false when it does not fit. `result` is the match's: 0 says every pair is set.
bool replaceMatch(const NameRule& rule, MatchSpace& space, const NameText& subject, int result,
                  std::size_t& copied, ClientTexts& client, NameText& out) {
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(space.matchData);
    const std::uint32_t pairs = result == 0 ? matchOffsetPairs : static_cast<std::uint32_t>(result);
    // A match lies after what was copied, unless \K in a lookahead moved its start past its
    // end (PCRE2 refuses that by default; a rule cannot turn it on).
    if (offsets[0] < copied || offsets[1] < offsets[0]) {
        return false;
    }
    if (!append(out, subject.text + copied, offsets[0] - copied) ||
        !expand(rule, subject, offsets, pairs, client, out)) {
        return false;
    }
    copied = offsets[1];
    return true;
}

// The first match is already made; with g every further one, each searched for after the
// last, so a replacement is never matched again. An empty match keeps the byte after it as
// it is and the next search starts past it, as Perl's s///g does.
RuleRun rewrite(const NameRule& rule, MatchSpace& space, const NameText& subject, int result,
                ClientTexts& client, NameText& out) {
    out.length = 0;
    std::size_t copied = 0;
    for (;;) {
        if (!replaceMatch(rule, space, subject, result, copied, client, out)) {
            return RuleRun::Failed;
        }
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(space.matchData);
        if (!rule.global || (offsets[0] == offsets[1] && copied == subject.length)) {
            break;
        }
        if (offsets[0] == offsets[1]) {
            if (!append(out, subject.text + copied, 1)) {
                return RuleRun::Failed;
            }
            ++copied;
        }
        result = matchFrom(rule, space, subject, copied);
        if (result == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (result < 0) {
            return RuleRun::Failed;
        }
    }
    if (!append(out, subject.text + copied, subject.length - copied)) {
        return RuleRun::Failed;
    }
    out.text[out.length] = '\0';
    return RuleRun::Matched;
}

RuleRun runRule(const NameRule& rule, MatchSpace& space, const NameText& subject,
                ClientTexts& client, NameText& out) {
    const int result = matchFrom(rule, space, subject, 0);
    if (result < 0 && result != PCRE2_ERROR_NOMATCH) {
        return RuleRun::Failed; // a limit, or no memory left in the arena
    }
    if ((result >= 0) == rule.inverted) {
        return RuleRun::NotMatched;
    }
    return rule.rewrite ? rewrite(rule, space, subject, result, client, out) : RuleRun::Matched;
}

bool appliesTo(const NameRule& rule, const PeerAddress& client) {
    const bool ipv4 = isIpv4(client);
    const bool ipv6 = !ipv4 && client.storage.ss_family == AF_INET6;
    return !rule.writesOnly && (!rule.ipv4Only || ipv4) && (!rule.ipv6Only || ipv6);
}

Next nextAfter(const NameRule& rule, RuleRun run) {
    if (run != RuleRun::Matched) {
        return run == RuleRun::Failed ? Next::Fail : Next::NextRule;
    }
    if (rule.refuse) {
        return Next::Refuse;
    }
    if (rule.end) {
        return Next::Stop;
    }
    return rule.startOver ? Next::StartOver : Next::NextRule;
}

NameMapping deliver(const NameText& name, char* mapped, std::size_t capacity) {
    if (name.length >= capacity) {
        return NameMapping::Failed;
    }
    std::memcpy(mapped, name.text, name.length + 1);
    return NameMapping::Rewritten;
}

} // namespace

NameMapping mapName(const NameRules& rules, MatchSpace& space, const char* name,
                    const PeerAddress& client, char* mapped, std::size_t capacity) {
    NameText names[2];
    names[0].length = strnlen(name, mappedNameCapacity);
    if (names[0].length == mappedNameCapacity) {
        return NameMapping::Failed;
    }
    std::memcpy(names[0].text, name, names[0].length + 1);
    ClientTexts texts{&client, false, {}, {}};
    std::size_t current = 0;
    bool rewritten = false;
    std::size_t startOvers = 0;
    for (std::size_t next = 0; next < rules.count;) {
        const NameRule& rule = rules.rules[next++];
        if (!appliesTo(rule, client)) {
            continue;
        }
        const RuleRun run = runRule(rule, space, names[current], texts, names[1 - current]);
        if (run == RuleRun::Matched && rule.rewrite) {
            current = 1 - current;
            rewritten = true;
        }
        switch (nextAfter(rule, run)) {
        case Next::NextRule:
            break;
        case Next::StartOver:
            if (++startOvers > maxStartOvers) {
                return NameMapping::Failed;
            }
            next = 0;
            break;
        case Next::Stop:
            next = rules.count;
            break;
        case Next::Refuse:
            return NameMapping::Refused;
        case Next::Fail:
            return NameMapping::Failed;
        }
    }
    return rewritten ? deliver(names[current], mapped, capacity) : NameMapping::Unchanged;
}

} // namespace sorvel
