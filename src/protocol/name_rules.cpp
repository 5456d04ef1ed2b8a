// The rule file read and compiled at start-up: each line cut into its fields, its flags
// read, its regex compiled (and given to the JIT where PCRE2 has one), its replacement
// checked against the regex's groups. The first mistake ends the load with its line.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "protocol/name_rules.h"

#include "protocol/rule_replacement.h"

#include <fcntl.h>
#include <pcre2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvel {

namespace {

// PCRE2's longest message is well under this.
constexpr std::size_t regexMessageCapacity = 160;
constexpr std::size_t maxFields = 3; // flags, regex, replacement

struct Field {
    const char* begin;
    std::size_t length;
};

struct RuleFields {
    Field fields[maxFields];
    std::size_t count;
    Field extra; // a fourth field, the first of any more; begin is nullptr when there is none
};

// Where a mistake is written, and of which line.
struct LoadError {
    char* text;
    std::size_t capacity;
    const char* fileName;
    std::uint32_t line;
};

// Writes the line's mistake; always false, so that a check ends in `return fail(...)`.
__attribute__((format(printf, 2, 3))) bool fail(const LoadError& error, const char* format, ...) {
    const int prefix =
        std::snprintf(error.text, error.capacity, "%s:%u: ", error.fileName, unsigned{error.line});
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= error.capacity) {
        return false;
    }
    va_list reason;
    va_start(reason, format);
    std::vsnprintf(error.text + prefix, error.capacity - static_cast<std::size_t>(prefix), format,
                   reason);
    va_end(reason);
    return false;
}

// A field runs to the next blank or "#" that no backslash keeps in it.
RuleFields cutFields(const char* at, const char* end) {
    RuleFields cut{};
    for (;;) {
        while (at < end && isRuleBlank(*at)) {
            ++at;
        }
        if (at == end || *at == '#') {
            return cut;
        }
        const char* begin = at;
        while (at < end && !isRuleBlank(*at) && *at != '#') {
            at += *at == '\\' && at + 1 < end ? 2 : 1;
        }
        const Field field{begin, static_cast<std::size_t>(at - begin)};
        if (cut.count < maxFields) {
            cut.fields[cut.count++] = field;
        } else if (cut.extra.begin == nullptr) {
            cut.extra = field;
        }
    }
}

// A byte of a flag or an escape as an error shows it: itself, or its value when it would
// not print.
struct ByteText {
    char text[8];
};

ByteText byteText(char c) {
    ByteText shown{};
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7F) {
        shown.text[0] = c;
    } else {
        std::snprintf(shown.text, sizeof shown.text, "0x%02X", unsigned{byte});
    }
    return shown;
}

// The flags, each with what it sets of the rule.
struct FlagRow {
    char letter;
    bool NameRule::*field; // nullptr: accepted, and changes nothing
};

constexpr FlagRow flagRows[] = {
    {'r', &NameRule::rewrite},
    {'g', &NameRule::global},
    {'i', &NameRule::caseless},
    {'e', &NameRule::end},
    {'s', &NameRule::startOver},
    {'a', &NameRule::refuse},
    {'~', &NameRule::inverted},
    {'4', &NameRule::ipv4Only},
    {'6', &NameRule::ipv6Only},
    {'P', &NameRule::writesOnly},
    {'G', nullptr}, // every request served is a read
};

bool setFlag(char letter, NameRule& rule) {
    for (const FlagRow& row : flagRows) {
        if (row.letter == letter) {
            if (row.field != nullptr) {
                rule.*row.field = true;
            }
            return true;
        }
    }
    return false;
}

bool readFlags(const Field& flags, NameRule& rule, const LoadError& error) {
    for (std::size_t i = 0; i < flags.length; ++i) {
        if (!setFlag(flags.begin[i], rule)) {
            return fail(error, "unknown flag '%s'", byteText(flags.begin[i]).text);
        }
    }
    if (rule.inverted && rule.rewrite) {
        return fail(error, "~ and r together: a regex that does not match leaves nothing to "
                           "replace");
    }
    if (rule.global && !rule.rewrite) {
        return fail(error, "g without r");
    }
    if (rule.end && rule.startOver) {
        return fail(error, "e and s together");
    }
    return true;
}

bool checkFields(const RuleFields& cut, const NameRule& rule, const LoadError& error) {
    if (cut.count < 2) {
        return fail(error, "no regular expression after the flags");
    }
    if (cut.count == 3 && !rule.rewrite) {
        return fail(error, "a replacement on a rule without r");
    }
    if (cut.extra.begin != nullptr) {
        return fail(error, "more after the replacement: %.*s (a blank in one is written \"\\ \")",
                    static_cast<int>(cut.extra.length), cut.extra.begin);
    }
    return true;
}

bool compileRegex(const Field& regex, NameRule& rule, const LoadError& error) {
    // Names are bytes: a rule cannot switch UTF-8 on, which would fail every name that is
    // not valid UTF-8 at match time instead of here. Nor are they lines: "." matches any
    // byte and "$" only the end, as in the POSIX regex tftpd-hpa matches with, so
    // "^default$" does not match "default\n".
    const std::uint32_t options = PCRE2_NEVER_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY |
                                  (rule.caseless ? PCRE2_CASELESS : 0U);
    int code = 0;
    PCRE2_SIZE offset = 0;
    rule.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.begin), regex.length, options,
                              &code, &offset, nullptr);
    if (rule.code == nullptr) {
        PCRE2_UCHAR message[regexMessageCapacity];
        static_cast<void>(pcre2_get_error_message(code, message, sizeof message));
        return fail(error, "bad regular expression at offset %zu: %s", std::size_t{offset},
                    reinterpret_cast<const char*>(message));
    }
    // Anything but success (no JIT in this PCRE2, none for this machine, no memory for the
    // code) leaves the rule to the interpreter, which matches the same.
    rule.jitCompiled = pcre2_jit_compile(rule.code, PCRE2_JIT_COMPLETE) == 0;
    return true;
}

bool checkReplacement(const NameRule& rule, const LoadError& error) {
    std::uint32_t groups = 0;
    static_cast<void>(pcre2_pattern_info(rule.code, PCRE2_INFO_CAPTURECOUNT, &groups));
    const char* end = rule.replacement + rule.replacementLength;
    for (const char* at = rule.replacement; at < end;) {
        const ReplacementPiece piece = readPiece(at, end);
        switch (piece.kind) {
        case PieceKind::UnknownEscape:
            return fail(error, "unknown escape '\\%s' in the replacement",
                        byteText(piece.character).text);
        case PieceKind::LoneBackslash:
            return fail(error, "a backslash ends the replacement");
        case PieceKind::Group:
            if (piece.group > groups) {
                return fail(error, "\\%u in the replacement, but the regular expression has %u %s",
                            piece.group, unsigned{groups}, groups == 1 ? "group" : "groups");
            }
            break;
        default:
            break;
        }
        at += piece.length;
    }
    return true;
}

// One line's rule into the next free entry, which counts from the moment it holds compiled
// code, so that a failure later in the line still releases it.
bool readRule(const RuleFields& cut, NameRules& rules, const LoadError& error) {
    if (rules.count == maxNameRules) {
        return fail(error, "more than %zu rules", maxNameRules);
    }
    NameRule rule{};
    rule.line = error.line;
    if (!readFlags(cut.fields[0], rule, error) || !checkFields(cut, rule, error) ||
        !compileRegex(cut.fields[1], rule, error)) {
        return false;
    }
    if (cut.count == 3) {
        rule.replacement = cut.fields[2].begin;
        rule.replacementLength = cut.fields[2].length;
    }
    rules.rules[rules.count++] = rule;
    return checkReplacement(rule, error);
}

bool readLine(const char* begin, const char* end, NameRules& rules, const LoadError& error) {
    const auto length = static_cast<std::size_t>(end - begin);
    if (length > maxRuleLineLength) {
        return fail(error, "a line longer than %zu bytes", maxRuleLineLength);
    }
    if (std::memchr(begin, '\0', length) != nullptr) {
        return fail(error, "a zero byte in the line");
    }
    if (end > begin && end[-1] == '\r') {
        --end; // a file written on Windows
    }
    const RuleFields cut = cutFields(begin, end);
    return cut.count == 0 || readRule(cut, rules, error);
}

std::size_t lineCount(const char* text, std::size_t length) {
    std::size_t lines = 1;
    for (std::size_t i = 0; i < length; ++i) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    return lines;
}

// Room for every rule the text can hold (one past the limit is refused when it is read),
// and a copy of the text for the replacements to point into.
bool reserveRules(const char* text, std::size_t length, NameRules& rules) {
    const std::size_t lines = lineCount(text, length);
    const std::size_t entries = lines < maxNameRules ? lines : maxNameRules;
    rules.rules = static_cast<NameRule*>(std::calloc(entries, sizeof(NameRule)));
    rules.text = static_cast<char*>(std::calloc(length + 1, 1));
    if (rules.rules == nullptr || rules.text == nullptr) {
        return false;
    }
    std::memcpy(rules.text, text, length);
    return true;
}

} // namespace

bool loadNameRulesFromText(const char* text, std::size_t length, const char* fileName,
                           NameRules& rules, char* error, std::size_t errorCapacity) {
    rules = NameRules{};
    LoadError where{error, errorCapacity, fileName, 0};
    if (!reserveRules(text, length, rules)) {
        releaseNameRules(rules);
        std::snprintf(error, errorCapacity, "%s: %s", fileName, std::strerror(ENOMEM));
        return false;
    }
    const char* end = rules.text + length;
    for (const char* at = rules.text; at < end;) {
        ++where.line;
        const auto* newline =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* lineEnd = newline != nullptr ? newline : end;
        if (!readLine(at, lineEnd, rules, where)) {
            releaseNameRules(rules);
            return false;
        }
        at = newline != nullptr ? newline + 1 : end;
    }
    return true;
}

namespace {

// The whole file into `buffer`, which holds one byte more than a rule file may, so that a
// longer one shows. Gives the bytes read, or -1 with errno set.
long readRuleFile(int file, char* buffer) {
    std::size_t total = 0;
    while (total <= maxRuleFileBytes) {
        const ssize_t got = read(file, buffer + total, maxRuleFileBytes + 1 - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? -1 : static_cast<long>(total);
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

} // namespace

bool loadNameRules(const char* path, NameRules& rules, char* error, std::size_t errorCapacity) {
    rules = NameRules{};
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        std::snprintf(error, errorCapacity, "%s: %s", path, std::strerror(errno));
        return false;
    }
    auto* buffer = static_cast<char*>(std::malloc(maxRuleFileBytes + 1));
    const long length = buffer != nullptr ? readRuleFile(file, buffer) : -1;
    const int readError = buffer != nullptr ? errno : ENOMEM;
    static_cast<void>(close(file));
    bool loaded = false;
    if (length < 0) {
        std::snprintf(error, errorCapacity, "%s: %s", path, std::strerror(readError));
    } else if (static_cast<std::size_t>(length) > maxRuleFileBytes) {
        std::snprintf(error, errorCapacity, "%s: longer than %zu bytes", path, maxRuleFileBytes);
    } else {
        loaded = loadNameRulesFromText(buffer, static_cast<std::size_t>(length), path, rules, error,
                                       errorCapacity);
    }
    std::free(buffer);
    return loaded;
}

void releaseNameRules(NameRules& rules) {
    for (std::size_t i = 0; i < rules.count; ++i) {
        pcre2_code_free(rules.rules[i].code);
    }
    std::free(rules.rules);
    std::free(rules.text);
    rules = NameRules{};
}

} // namespace sorvel
