// A rule's replacement read piece by piece, the one way for the load, which refuses what it
// does not know, and for every match, which expands each piece: the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvel {

enum class PieceKind : std::uint8_t {
    Literal,       // a byte as written, or a blank, "#" or "\" after a backslash
    Group,         // \0 to \9
    ClientText,    // \i
    ClientHex,     // \x
    Upper,         // \U
    Lower,         // \L
    EndCase,       // \E
    UnknownEscape, // a backslash before anything else
    LoneBackslash, // a backslash that ends the replacement
};

struct ReplacementPiece {
    PieceKind kind;
    char character;     // Literal: the byte; UnknownEscape: the byte after the backslash
    unsigned group;     // Group: 0 for the whole match
    std::size_t length; // bytes of the replacement it takes: 1 or 2
};

// Blanks cut a rule's fields; a backslash keeps one in its field.
[[nodiscard]] inline bool isRuleBlank(char c) {
    return c == ' ' || c == '\t';
}

// The piece at `at`, which lies before `end`.
[[nodiscard]] ReplacementPiece readPiece(const char* at, const char* end);

} // namespace sorvel
