// The rule file of "-map": requested names rewritten or refused by regular expressions, in
// the language of tftpd-hpa's remap file, so a lab's existing file keeps working. Every rule
// is compiled once at start-up; running a name through them allocates nothing.
//
// The file. One rule a line; blank lines are passed over, and an unescaped "#" begins a
// comment wherever it stands. A rule is up to three fields cut by blanks (spaces, tabs):
//
//     flags  regex  [replacement]
//
// A backslash keeps the character after it in its field: "\ " is a blank and "\#" a hash
// mark, in a regex and in a replacement alike. The regex is PCRE2's, which reads the egrep
// syntax tftpd-hpa's manual speaks of; its groups are "( )", and "\( \)", which the manual
// also shows, are the parentheses themselves, so a replacement naming such a group is
// refused at load. It matches the name's bytes as they are, never as UTF-8; "." matches any
// byte, a newline too, and "$" the name's end alone, as POSIX regexes do. The replacement
// belongs to a rule with r alone, and one left out replaces the match with nothing
// ("r ^/" strips a leading slash).
//
// Flags, in any order:
//   r   rewrite: the first match is replaced by the replacement
//   g   with r: every match, left to right, in one pass; what a replacement wrote is never
//       matched again, so "rg a aa" ends (tftpd-hpa's "until it no longer matches" would not)
//   i   the regex ignores the case of ASCII letters
//   e   if the rule matched, the rules after it are passed over
//   s   if the rule matched, the rules start again from the first, on the name as it is now
//   a   if the rule matched, the request is refused
//   ~   the rule counts as matched when its regex does not match; never with r, which
//       would have no match to replace
//   4   the rule applies to IPv4 clients alone, also those that arrive IPv4-mapped
//   6   the rule applies to IPv6 clients alone
//   G   the rule applies to read requests: every request this server serves, so G is
//       accepted and changes nothing
//   P   the rule applies to write requests: it never runs on a server that serves none, and
//       is accepted so that a file written for a server that does still loads
// A rule with both 4 and 6 applies to no client. Refused at load, as mistakes: an unknown
// flag, g without r (it would do nothing), e with s (they contradict), a replacement on a
// rule without r, and anything after the replacement (a blank inside one is "\ ").
//
// The replacement's escapes:
//   \0        the whole match          \1 to \9  a group; one that took no part is empty
//   \i        the client's address: dotted quad for IPv4, also IPv4-mapped; RFC 5952 for IPv6
//   \x        the client's address in capital hex digits, as pxelinux names its files:
//             8 for IPv4 (192.0.2.169 is C00002A9), also IPv4-mapped; 32 for IPv6
//             (2001:db8::1 is 20010DB8000000000000000000000001), as tftpd-hpa's manual has it
//   \U \L     the letters (A-Z, a-z) written after it, by the replacement and by its escapes,
//             in capitals or small letters, until \E or the end of the replacement
//   \E        ends \U or \L
//   \\  \#  \<blank>   a backslash, a hash mark, a blank
// Any other escape, and a group the regex does not have, are refused at load.
//
// The run. The rules apply in the order of the file to the name as the client sent it, each
// to the name the rules before it left. A name starts over (s) at most maxStartOvers times;
// one more fails it, so a set of rules that rewrite each other in a circle ends. Every name
// along the way, and the result, must fit mappedNameCapacity. A match that exceeds PCRE2's
// limits (platform/match_space.h) fails the name too: a rule that backtracks without end
// on a hostile name costs one limit's time, not the worker's.
#pragma once

#include "platform/address.h"
#include "platform/match_space.h"
#include "state/config.h"

#include <cstddef>
#include <cstdint>

struct pcre2_real_code_8;

namespace sorvel {

// The longest name the rules may give, and every name on the way: the longest path the
// server opens, 259 characters and the terminating zero.
constexpr std::size_t mappedNameCapacity = pathCapacity;
constexpr std::size_t maxNameRules = 256;
constexpr std::size_t maxRuleLineLength = 1024; // bytes, without the line's end
constexpr std::size_t maxRuleFileBytes = std::size_t{1024} * 1024;
constexpr std::size_t maxStartOvers = 16;
// "<file>:<line>: " and the longest reason, a regex's error with PCRE2's message.
constexpr std::size_t ruleErrorCapacity = pathCapacity + 300;

// What running a requested name through the rules gave.
enum class NameMapping {
    Unchanged, // no rule rewrote it: the name as sent is looked up
    Rewritten, // `mapped` holds the name to look up
    Refused,   // an `a` rule matched: the caller sends ERROR 2 "Access violation"
    Failed,    // too long a name on the way, too many start-overs, a match past the limits:
               // the caller treats the name as one that cannot be opened
};

struct NameRule {
    pcre2_real_code_8* code;
    bool jitCompiled; // false: PCRE2's interpreter runs it, as where there is no JIT
    bool rewrite;     // r
    bool global;      // g
    bool caseless;    // i
    bool end;         // e
    bool startOver;   // s
    bool refuse;      // a
    bool inverted;    // ~
    bool ipv4Only;    // 4
    bool ipv6Only;    // 6
    bool writesOnly;  // P
    // The replacement as written, its escapes checked at load and read at every match.
    const char* replacement;
    std::size_t replacementLength;
    std::uint32_t line;
};

// The compiled rules, reserved at start-up for as many as the file holds. Read-only after:
// every worker matches with them at once, each with its own MatchSpace.
struct NameRules {
    NameRule* rules;
    std::size_t count;
    char* text; // a copy of the file's text, which every replacement points into
};

// Reads and compiles the rule file. On failure gives false, leaves `rules` empty, and writes
// "<file>:<line>: <reason>" into `error` (for a file that cannot be read, "<file>: <reason>").
[[nodiscard]] bool loadNameRules(const char* path, NameRules& rules, char* error,
                                 std::size_t errorCapacity);

// The same from the text of a file, which `fileName` names in the errors.
[[nodiscard]] bool loadNameRulesFromText(const char* text, std::size_t length, const char* fileName,
                                         NameRules& rules, char* error, std::size_t errorCapacity);

// Runs the zero-terminated name through the rules for a client at `client`, matching in the
// worker's `space`; writes `mapped`, zero-terminated within `capacity`, only for Rewritten.
// Allocates nothing.
[[nodiscard]] NameMapping mapName(const NameRules& rules, MatchSpace& space, const char* name,
                                  const PeerAddress& client, char* mapped, std::size_t capacity);

void releaseNameRules(NameRules& rules);

} // namespace sorvel
