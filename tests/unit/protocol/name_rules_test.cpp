// The rule file of "-map": rules against names and clients as tables, the lab's rule files
// as they are committed (the README quotes them), every load error's line, and the system
// allocator never reached while names are mapped, by the JIT or by the interpreter.
#include "protocol/name_rules.h"

#include "protocol/served_file.h"
#include "state/connection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

// The test binary counts what the calling thread draws from the system allocator: malloc and
// its kin are replaced by ones that count and hand over to glibc's own. A sanitizer brings its
// own allocator, which these would bypass, so there the count is left out and the arena's
// counts alone are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(SORVEL_SANITIZED)
#define SORVEL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
#define SORVEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef SORVEL_COUNTS_ALLOCATIONS
#define SORVEL_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local std::size_t systemAllocatorCalls = 0;
} // namespace

#if SORVEL_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);

void* malloc(std::size_t size) noexcept {
    ++systemAllocatorCalls;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    ++systemAllocatorCalls;
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) noexcept {
    ++systemAllocatorCalls;
    return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    ++systemAllocatorCalls;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    ++systemAllocatorCalls;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
    ++systemAllocatorCalls;
    *memory = __libc_memalign(alignment, size);
    return *memory == nullptr ? ENOMEM : 0;
}
void free(void* memory) noexcept {
    if (memory != nullptr) {
        ++systemAllocatorCalls;
    }
    __libc_free(memory);
}
}
#endif

namespace sorvel {

std::ostream& operator<<(std::ostream& out, NameMapping mapping) {
    switch (mapping) {
    case NameMapping::Unchanged:
        return out << "Unchanged";
    case NameMapping::Rewritten:
        return out << "Rewritten";
    case NameMapping::Refused:
        return out << "Refused";
    case NameMapping::Failed:
        return out << "Failed";
    }
    return out << "?";
}

namespace {

enum class Client { Ipv4, Mapped, Ipv6 };

// 192.0.2.169 is pxelinux's own example: C00002A9.
PeerAddress clientAddress(Client client) {
    const char* text = client == Client::Ipv4     ? "192.0.2.169"
                       : client == Client::Mapped ? "::ffff:192.0.2.169"
                                                  : "2001:db8::1";
    PeerAddress address{};
    EXPECT_TRUE(parseAddressLiteral(text, address));
    return address;
}

const char* clientName(Client client) {
    return client == Client::Ipv4 ? "IPv4" : client == Client::Mapped ? "IPv4-mapped" : "IPv6";
}

// What a name came to: the name that is looked up (the one sent when no rule rewrote it),
// or "" when the request is refused or fails.
struct Outcome {
    NameMapping mapping;
    std::string lookedUp;
};

// Rules loaded from a text or a file, with a match space of their own.
struct LoadedRules {
    NameRules rules{};
    MatchSpace space{};
    std::string error;

    LoadedRules() { EXPECT_TRUE(reserveMatchSpace(space)); }
    ~LoadedRules() {
        releaseNameRules(rules);
        releaseMatchSpace(space);
    }
    LoadedRules(const LoadedRules&) = delete;
    LoadedRules& operator=(const LoadedRules&) = delete;

    bool load(const std::string& text, const char* fileName = "test.rules") {
        releaseNameRules(rules);
        char message[ruleErrorCapacity];
        message[0] = '\0';
        const bool loaded = loadNameRulesFromText(text.data(), text.size(), fileName, rules,
                                                  message, sizeof message);
        error = message;
        return loaded;
    }

    bool loadFile(const std::string& path) {
        releaseNameRules(rules);
        char message[ruleErrorCapacity];
        message[0] = '\0';
        const bool loaded = loadNameRules(path.c_str(), rules, message, sizeof message);
        error = message;
        return loaded;
    }

    // Every rule to PCRE2's interpreter, as on a machine its JIT does not know.
    void useInterpreter() {
        for (std::size_t i = 0; i < rules.count; ++i) {
            rules.rules[i].jitCompiled = false;
        }
    }

    Outcome map(const std::string& name, Client client, std::size_t capacity = mappedNameCapacity) {
        char mapped[mappedNameCapacity + 8];
        std::memset(mapped, 'X', sizeof mapped);
        const NameMapping mapping =
            mapName(rules, space, name.c_str(), clientAddress(client), mapped, capacity);
        switch (mapping) {
        case NameMapping::Unchanged:
            return {mapping, name};
        case NameMapping::Rewritten:
            EXPECT_NE(std::memchr(mapped, '\0', capacity), nullptr) << "not ended within capacity";
            return {mapping, mapped};
        default:
            return {mapping, ""};
        }
    }
};

// One name through one set of rules, for one client.
struct MappingCase {
    const char* what;
    const char* rules;
    const char* name;
    Client client;
    NameMapping mapping;
    const char* lookedUp;
};

void checkCase(LoadedRules& loaded, const MappingCase& c) {
    const Outcome outcome = loaded.map(c.name, c.client);
    EXPECT_EQ(outcome.mapping, c.mapping) << c.what << " (" << clientName(c.client) << ")";
    EXPECT_EQ(outcome.lookedUp, c.lookedUp) << c.what << " (" << clientName(c.client) << ")";
}

constexpr auto V4 = Client::Ipv4;
constexpr auto Mapped = Client::Mapped;
constexpr auto V6 = Client::Ipv6;
constexpr auto Same = NameMapping::Unchanged;
constexpr auto New = NameMapping::Rewritten;
constexpr auto Refused = NameMapping::Refused;
constexpr auto Failed = NameMapping::Failed;

const MappingCase mappingCases[] = {
    // r, and a replacement left out
    {"a leading /tftpboot/ stripped", "r ^/tftpboot/", "/tftpboot/pxelinux.0", V4, New,
     "pxelinux.0"},
    {"no match: the name as sent", "r ^/tftpboot/", "pxelinux.0", V4, Same, "pxelinux.0"},
    {"r replaces the first match only", "r a o", "banana", V4, New, "bonana"},
    {"a blank and a hash mark kept in their fields", "r a\\ b\\# \\ -\\#\\ ", "xa b#y", V4, New,
     "x -# y"},
    {"a comment after a rule, tabs and a CRLF line end", "r\t^a\tb # note\r\n", "a", V4, New, "b"},
    {"$ is the name's end alone", "r ^a$ b", "a\n", V4, Same, "a\n"},
    {". matches a newline too", "r .+ x", "a\nb", V4, New, "x"},
    // g
    {"g replaces every match", "rg a o", "banana", V4, New, "bonono"},
    {"g never matches a replacement again", "rg a aa", "aaa", V4, New, "aaaaaa"},
    {"g keeps ^ at the start", "rg ^a b", "aaa", V4, New, "baa"},
    {"g over empty matches, as Perl's s///g", "rg x* -", "xab", V4, New, "--a-b-"},
    // groups and escapes
    {"groups swapped", "r ^([^/]+)/(.*)$ \\2/\\1", "x86/grubx64.efi", V4, New, "grubx64.efi/x86"},
    {"\\0 is the whole match", "r [0-9]+ <\\0>", "file12.bin", V4, New, "file<12>.bin"},
    {"a group that took no part is empty", "r ^(a)?(b) [\\1|\\2]", "b", V4, New, "[|b]"},
    {"\\\\ is a backslash", "r / \\\\", "a/b", V4, New, "a\\b"},
    {"\\L makes small letters", "r .+ \\L\\0", "\\Boot\\BCD", V4, New, "\\boot\\bcd"},
    {"\\U until \\E", "r ^([a-z]+)-(.*)$ \\U\\1\\E-\\2", "rpi-config", V4, New, "RPI-config"},
    {"\\L applies to \\x", "r ^ \\Lhosts/\\x/", "boot.ipxe", V4, New, "hosts/c00002a9/boot.ipxe"},
    // i
    {"i ignores case", "ri ^BOOT/ boot/", "Boot/bcd", V4, New, "boot/bcd"},
    {"without i case counts", "r ^BOOT/ boot/", "Boot/bcd", V4, Same, "Boot/bcd"},
    {"gi", "rgi b x", "aBcb", V4, New, "axcx"},
    // e and s
    {"e stops after a match", "re ^a b\nr b c", "a", V4, New, "b"},
    {"without e the next rule runs", "r ^a b\nr b c", "a", V4, New, "c"},
    {"e that did not match stops nothing", "re ^x y\nr a b", "a", V4, New, "b"},
    {"s runs the rules before it again", "r ^old/ new/\nrs ^legacy/ old/", "legacy/f", V4, New,
     "new/f"},
    {"s as often as maxStartOvers", "rs y x", "yyyyyyyyyyyyyyyy", V4, New, "xxxxxxxxxxxxxxxx"},
    {"one start-over more fails", "rs y x", "yyyyyyyyyyyyyyyyy", V4, Failed, ""},
    {"two rules rewriting each other fail", "rs ^a$ b\nrs ^b$ a", "a", V4, Failed, ""},
    // a and ~
    {"a refuses", "a ^private/", "private/key", V4, Refused, ""},
    {"a that does not match", "a ^private/", "public/key", V4, Same, "public/key"},
    {"a judges the name as rewritten", "r ^/\na ^private/", "/private/key", V4, Refused, ""},
    {"~a refuses what does not match", "~a ^(boot|pxelinux)/", "etc/passwd", V4, Refused, ""},
    {"~a lets a match through", "~a ^(boot|pxelinux)/", "boot/x", V4, Same, "boot/x"},
    {"~e stops when the regex does not match", "~e ^legacy/\nr e E", "file", V4, Same, "file"},
    {"~e goes on when it matches", "~e ^legacy/\nr e E", "legacy/f", V4, New, "lEgacy/f"},
    // 4, 6, G, P
    {"4 on IPv4", "4r ^grub.cfg$ grub/v4.cfg", "grub.cfg", V4, New, "grub/v4.cfg"},
    {"4 on IPv4-mapped", "4r ^grub.cfg$ grub/v4.cfg", "grub.cfg", Mapped, New, "grub/v4.cfg"},
    {"4 passes IPv6 over", "4r ^grub.cfg$ grub/v4.cfg", "grub.cfg", V6, Same, "grub.cfg"},
    {"6 on IPv6", "6r ^grub.cfg$ grub/v6.cfg", "grub.cfg", V6, New, "grub/v6.cfg"},
    {"6 passes IPv4-mapped over", "6r ^grub.cfg$ grub/v6.cfg", "grub.cfg", Mapped, Same,
     "grub.cfg"},
    {"4 and 6 apply to no client", "46r ^ x", "f", V4, Same, "f"},
    {"G applies to every request", "Gr a b", "a", V6, New, "b"},
    {"P applies to none", "Pa .", "a", V4, Same, "a"},
    // \i and \x
    {"\\i of IPv4", "r ^boot\\.ipxe$ hosts/\\i.ipxe", "boot.ipxe", V4, New,
     "hosts/192.0.2.169.ipxe"},
    {"\\i of IPv4-mapped", "r ^boot\\.ipxe$ hosts/\\i.ipxe", "boot.ipxe", Mapped, New,
     "hosts/192.0.2.169.ipxe"},
    {"\\i of IPv6", "r ^boot\\.ipxe$ hosts/\\i.ipxe", "boot.ipxe", V6, New,
     "hosts/2001:db8::1.ipxe"},
    {"\\x of IPv4", "r ^pxelinux.cfg/default$ pxelinux.cfg/\\x", "pxelinux.cfg/default", V4, New,
     "pxelinux.cfg/C00002A9"},
    {"\\x of IPv4-mapped", "r ^pxelinux.cfg/default$ pxelinux.cfg/\\x", "pxelinux.cfg/default",
     Mapped, New, "pxelinux.cfg/C00002A9"},
    {"\\x of IPv6", "r ^pxelinux.cfg/default$ pxelinux.cfg/\\x", "pxelinux.cfg/default", V6, New,
     "pxelinux.cfg/20010DB8000000000000000000000001"},
    // what does not fit
    {"a result longer than 259 fails", "rg . xxxxxxxxxx", "abcdefghijklmnopqrstuvwxyz", V4, Failed,
     ""},
    {"a name too long on the way fails though the end is short", "rg . xxxxxxxxxx\nr ^x+$ short",
     "abcdefghijklmnopqrstuvwxyz", V4, Failed, ""},
};

TEST(NameRules, MapNamesAsTheRulesSay) {
    for (const MappingCase& c : mappingCases) {
        LoadedRules loaded;
        ASSERT_TRUE(loaded.load(c.rules)) << c.what << ": " << loaded.error;
        checkCase(loaded, c);
    }
}

// The interpreter, where PCRE2 has no JIT, maps every name the same.
TEST(NameRules, MapNamesTheSameWithoutTheJit) {
    for (const MappingCase& c : mappingCases) {
        LoadedRules loaded;
        ASSERT_TRUE(loaded.load(c.rules)) << c.what << ": " << loaded.error;
        loaded.useInterpreter();
        checkCase(loaded, c);
    }
}

TEST(NameRules, ResultFillsTheCapacityExactly) {
    const std::string prefix(200, 'p');
    LoadedRules loaded;
    ASSERT_TRUE(loaded.load("r ^ " + prefix)) << loaded.error;
    EXPECT_EQ(loaded.map(std::string(59, 'n'), V4).lookedUp, prefix + std::string(59, 'n'));
    EXPECT_EQ(loaded.map(std::string(60, 'n'), V4).mapping, Failed);
    // The caller's capacity counts too.
    EXPECT_EQ(loaded.map("abc", V4, 204).lookedUp, prefix + "abc");
    EXPECT_EQ(loaded.map("abcd", V4, 204).mapping, Failed);
}

// A rule that backtracks without end on a hostile name gives up at PCRE2's limits: the name
// fails, whichever engine runs it, instead of holding the worker.
TEST(NameRules, BacktrackingWithoutEndFailsTheName) {
    const std::string hostile = std::string(40, 'a') + "!";
    for (const bool jit : {true, false}) {
        LoadedRules loaded;
        ASSERT_TRUE(loaded.load("r ^(a+)+$ x")) << loaded.error;
        if (!jit) {
            loaded.useInterpreter();
        }
        EXPECT_EQ(loaded.map(hostile, V4).mapping, Failed) << (jit ? "JIT" : "interpreter");
        EXPECT_EQ(loaded.map("aaaa", V4).lookedUp, "x") << (jit ? "JIT" : "interpreter");
    }
}

// The rule files of a lab, as committed beside this test and quoted in the README.
struct LabCase {
    const char* name;
    Client client;
    NameMapping mapping;
    const char* lookedUp;
};

void checkLabFile(const char* file, std::initializer_list<LabCase> cases) {
    LoadedRules loaded;
    ASSERT_TRUE(loaded.loadFile(std::string(SORVEL_RULES_DIR) + "/" + file)) << loaded.error;
    for (const LabCase& c : cases) {
        const Outcome outcome = loaded.map(c.name, c.client);
        EXPECT_EQ(outcome.mapping, c.mapping) << file << ": " << c.name;
        EXPECT_EQ(outcome.lookedUp, c.lookedUp) << file << ": " << c.name;
    }
}

TEST(NameRules, GrubAndPxelinuxLab) {
    checkLabFile(
        "grub_pxelinux.rules",
        {
            {"/tftpboot/pxelinux.0", V4, New, "pxelinux.0"},
            {"/grub/x86_64-efi/normal.mod", V4, New, "grub/x86_64-efi/normal.mod"},
            {"pxelinux.0", V4, Same, "pxelinux.0"},
            {"pxelinux.cfg/01-88-99-aa-bb-cc-dd", V4, Same, "pxelinux.cfg/01-88-99-aa-bb-cc-dd"},
            {"pxelinux.cfg/01-52-54-00-12-34-56", V4, New, "pxelinux.cfg/qemu"},
            {"pxelinux.cfg/C00002A9", V4, New, "pxelinux.cfg/default"},
            {"pxelinux.cfg/C0", V4, New, "pxelinux.cfg/default"},
            {"pxelinux.cfg/default", V4, Same, "pxelinux.cfg/default"},
            {"/grub/grub.cfg-C00002A9", V4, New, "grub/grub.cfg"},
            {"/grub/grub.cfg-01-88-99-aa-bb-cc-dd", V4, New, "grub/grub.cfg-01-88-99-aa-bb-cc-dd"},
        });
}

TEST(NameRules, RaspberryPiLab) {
    checkLabFile("raspberry_pi.rules", {
                                           {"1a2b3c4d/start4.elf", V4, New, "rpi4/start4.elf"},
                                           {"1a2b3c4d/overlays/vc4-kms-v3d.dtbo", V4, New,
                                            "rpi4/overlays/vc4-kms-v3d.dtbo"},
                                           {"d83add91/config.txt", V4, Same, "d83add91/config.txt"},
                                           {"bootcode.bin", V4, Same, "bootcode.bin"},
                                       });
}

TEST(NameRules, PerClientLab) {
    checkLabFile(
        "per_client.rules",
        {
            {"pxelinux.cfg/default", V4, New, "pxelinux.cfg/C00002A9"},
            {"pxelinux.cfg/default", Mapped, New, "pxelinux.cfg/C00002A9"},
            {"pxelinux.cfg/default", V6, New, "pxelinux.cfg/20010DB8000000000000000000000001"},
            {"boot.ipxe", V4, New, "hosts/192.0.2.169.ipxe"},
            {"boot.ipxe", V6, New, "hosts/2001:db8::1.ipxe"},
            {"pxelinux.0", V4, Same, "pxelinux.0"},
            {"etc/passwd", V4, Refused, ""},
        });
}

// The two rules give what -windows-names gives, name for name.
TEST(NameRules, WindowsRulesAreWindowsNames) {
    LoadedRules loaded;
    ASSERT_TRUE(loaded.loadFile(std::string(SORVEL_RULES_DIR) + "/windows.rules")) << loaded.error;
    for (const char* name : {"\\Boot\\BCD", "\\boot\\x64\\wdsnbp.com", "Boot/Fonts/WGL4_BOOT.TTF",
                             "bootmgr.efi", "\\", "MiXeD\\\\Case"}) {
        char expected[fileNameCapacity];
        mapWindowsName(name, expected);
        const Outcome outcome = loaded.map(name, V4);
        EXPECT_EQ(outcome.mapping, New) << name;
        EXPECT_EQ(outcome.lookedUp, expected) << name;
    }
}

TEST(NameRules, LoadRefusesAMistakeWithItsLine) {
    const std::string tooLong = "r a " + std::string(maxRuleLineLength - 3, 'b');
    std::string tooMany;
    for (std::size_t i = 0; i <= maxNameRules; ++i) {
        tooMany += "e a\n";
    }
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"q ^a b", "bad.rules:1: unknown flag 'q'"},
        {"r\x01 a", "bad.rules:1: unknown flag '0x01'"},
        {"# the first line\n\nr ^(a x", "bad.rules:3: bad regular expression at offset 3: "
                                        "missing closing parenthesis"},
        {"r (*UTF)a b", "bad.rules:1: bad regular expression at offset 6: using UTF is "
                        "disabled by the application"},
        {"r", "bad.rules:1: no regular expression after the flags"},
        {"a ^x y", "bad.rules:1: a replacement on a rule without r"},
        {"r a b c d", "bad.rules:1: more after the replacement: c (a blank in one is written "
                      "\"\\ \")"},
        {"r a \\q", "bad.rules:1: unknown escape '\\q' in the replacement"},
        {"r a b\\", "bad.rules:1: a backslash ends the replacement"},
        {"r (a) \\2", "bad.rules:1: \\2 in the replacement, but the regular expression has 1 "
                      "group"},
        {"r a \\1", "bad.rules:1: \\1 in the replacement, but the regular expression has 0 "
                    "groups"},
        {"~r a b", "bad.rules:1: ~ and r together: a regex that does not match leaves nothing "
                   "to replace"},
        {"g a", "bad.rules:1: g without r"},
        {"es a", "bad.rules:1: e and s together"},
        {tooLong, "bad.rules:1: a line longer than 1024 bytes"},
        {tooMany, "bad.rules:257: more than 256 rules"},
        {std::string("r a b\0c", 7), "bad.rules:1: a zero byte in the line"},
    };
    for (const auto& c : cases) {
        LoadedRules loaded;
        EXPECT_FALSE(loaded.load(c.text, "bad.rules")) << c.error;
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_EQ(loaded.rules.count, 0U) << c.error;
    }
}

TEST(NameRules, LoadTakesWhatIsJustWithinTheLimits) {
    std::string many;
    for (std::size_t i = 0; i < maxNameRules; ++i) {
        many += "# a comment\n\ne a\n";
    }
    for (const std::string& text :
         {"r a " + std::string(maxRuleLineLength - 4, 'b'), many, std::string{}}) {
        LoadedRules loaded;
        EXPECT_TRUE(loaded.load(text)) << loaded.error;
    }
}

TEST(NameRules, LoadRefusesAFileItCannotRead) {
    test::TempDir dir;
    std::string bigFile;
    while (bigFile.size() <= maxRuleFileBytes) {
        bigFile += "# the same comment, again and again, longer than any rule file\n";
    }
    const std::string big = dir.write("big.rules", bigFile);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.file("missing.rules"), dir.file("missing.rules") + ": No such file or directory"},
        {dir.path(), dir.path() + ": Is a directory"},
        {big, big + ": longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        LoadedRules loaded;
        EXPECT_FALSE(loaded.loadFile(c.path));
        EXPECT_EQ(loaded.error, c.error);
    }
}

// Rules that take every path of a mapping: groups, g, \i, \x, \L, s, ~, e, and a.
constexpr const char* everyPath = "r ^/(tftpboot/)?\n"
                                  "rs ^legacy/(.*)$ \\1\n"
                                  "rg \\\\ /\n"
                                  "r ^(pxelinux\\.cfg)/default$ \\1/\\x\n"
                                  "r ^boot\\.ipxe$ \\Lhosts/\\i.ipxe\n"
                                  "a ^private/\n"
                                  "~e ^pxelinux\n"
                                  "r (.)\\1 \\U\\0\n";

// Nothing reaches the system allocator while names are mapped, the first match included:
// PCRE2's JIT asks for no memory, and the interpreter's frames come from the arena.
TEST(NameRules, MappingDrawsNothingFromTheSystem) {
    if (SORVEL_COUNTS_ALLOCATIONS) {
        // The count sees what the system is asked for, so its zero below means something.
        const std::size_t before = systemAllocatorCalls;
        void* volatile block = std::malloc(64);
        std::free(block);
        ASSERT_EQ(systemAllocatorCalls - before, 2U);
    }
    for (const bool jit : {true, false}) {
        LoadedRules loaded;
        ASSERT_TRUE(loaded.load(everyPath)) << loaded.error;
        if (!jit) {
            loaded.useInterpreter();
        }
        const PeerAddress clients[] = {clientAddress(V4), clientAddress(Mapped), clientAddress(V6)};
        const char* names[] = {"/tftpboot/pxelinux.cfg/default",
                               "legacy/\\Boot\\BCD",
                               "boot.ipxe",
                               "private/key",
                               "pxelinux.0",
                               "aabbcc"};
        const std::size_t drawsBefore = loaded.space.arena->draws;
        const std::size_t callsBefore = systemAllocatorCalls;
        char mapped[mappedNameCapacity];
        for (int round = 0; round < 100; ++round) {
            for (const PeerAddress& client : clients) {
                for (const char* name : names) {
                    static_cast<void>(
                        mapName(loaded.rules, loaded.space, name, client, mapped, sizeof mapped));
                }
            }
        }
        const std::size_t calls = systemAllocatorCalls - callsBefore;
        const MatchArena& arena = *loaded.space.arena;
        if (SORVEL_COUNTS_ALLOCATIONS) {
            EXPECT_EQ(calls, 0U) << (jit ? "JIT" : "interpreter");
        }
        EXPECT_EQ(arena.refusals, 0U);
        EXPECT_LE(arena.peakUsed, arena.capacity);
        // The interpreter's frames are drawn once, by the first match, and the match data
        // keeps them for every match after.
        EXPECT_EQ(arena.draws - drawsBefore, jit ? 0U : 1U) << (jit ? "JIT" : "interpreter");
    }
}

// The interpreter's frames grow, by doubling, up to PCRE2's heap limit, and every vector
// on the way fits the arena: the limit fails the match, never a lack of room.
TEST(NameRules, TheInterpretersFramesUpToTheHeapLimitFitTheArena) {
    LoadedRules loaded;
    ASSERT_TRUE(loaded.load("r ^(?:((((a))))(?:((((b))))|c))*$ matched")) << loaded.error;
    loaded.useInterpreter();
    std::string name;
    while (name.size() + 2 < mappedNameCapacity) {
        name += "ab";
    }
    EXPECT_EQ(loaded.map(name + "!", V4).mapping, Failed);
    const MatchArena& arena = *loaded.space.arena;
    EXPECT_EQ(arena.refusals, 0U);
    EXPECT_GT(arena.peakUsed, std::size_t{matchHeapLimitKiB} * 1024);
    EXPECT_LE(arena.peakUsed, arena.capacity);
    EXPECT_EQ(loaded.map("abab", V4).lookedUp, "matched");
}

// A regex with more groups needs larger frames than the last one's (each frame holds every
// group's offsets), and the match data gives its vector back to draw a larger one at the
// start of the match: the new one takes the old one's place, so however many rules take
// turns, the arena holds one vector at a time. Only one group of each takes part, so the
// frames needed stay few.
TEST(NameRules, FramesReplacedAtTheStartOfAMatchTakeTheOldOnesPlace) {
    std::string text;
    for (std::size_t groups = 130; groups < 250; groups += 4) {
        std::string alternatives;
        for (std::size_t i = 1; i < groups; ++i) {
            alternatives += "(x)|";
        }
        text += "r ^(?:" + alternatives + "(a)) b\nr ^b a\n";
    }
    LoadedRules loaded;
    ASSERT_TRUE(loaded.load(text)) << loaded.error;
    loaded.useInterpreter();
    EXPECT_EQ(loaded.map("a", V4).lookedUp, "a");
    const MatchArena& arena = *loaded.space.arena;
    EXPECT_EQ(arena.refusals, 0U);
    EXPECT_GT(arena.draws, 20U);
    EXPECT_LT(arena.peakUsed, std::size_t{100} * 1024);
}

} // namespace
} // namespace sorvel
