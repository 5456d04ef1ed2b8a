// The one way this server reads a number written by a person, a client or systemd: blanks,
// one sign, then decimal digits up to the first other character. Each caller keeps its own
// rule for what the digits amount to (a "-rtimeout" saturates, a blksize wraps modulo 2^32),
// so the scan gives where the digits are, not a value; a count ("-clients", LISTEN_FDS, a
// windowsize), a prefix length or an interface's index is digits alone, read by one loop.
#pragma once

#include <cstdint>

namespace sorvel {

// Space, tab, line feed, vertical tab, form feed and carriage return, and no others.
[[nodiscard]] constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[nodiscard]] constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr unsigned digitValue(char c) {
    return static_cast<unsigned>(c - '0');
}

[[nodiscard]] constexpr const char* skipBlanks(const char* text) {
    while (isBlank(*text)) {
        ++text;
    }
    return text;
}

struct SignedDecimal {
    bool negative;
    const char* digits; // the first digit, or the character that stands where it should
};

// Skips the blanks and the one optional sign.
[[nodiscard]] constexpr SignedDecimal scanSignedDecimal(const char* text) {
    text = skipBlanks(text);
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-') {
        ++text;
    }
    return {negative, text};
}

// A number in decimal digits only, at least one, 0 to `most`, into `value`. False for anything
// else, a sign, a blank or a number past `most` included.
[[nodiscard]] constexpr bool parseDecimal(const char* text, std::uint32_t most,
                                          std::uint32_t& value) {
    std::uint32_t number = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        // Checked before it is multiplied, so that no number wraps back under `most`.
        if (!isDigit(*digit) || digitValue(*digit) > most ||
            number > (most - digitValue(*digit)) / 10) {
            return false;
        }
        number = number * 10 + digitValue(*digit);
    }
    value = number;
    return *text != '\0';
}

// A count in decimal digits only, 1 to `most`; 0 for anything else, a sign or blank included.
[[nodiscard]] constexpr std::uint32_t parseCount(const char* text, std::uint32_t most) {
    std::uint32_t count = 0;
    return parseDecimal(text, most, count) ? count : 0;
}

} // namespace sorvel
