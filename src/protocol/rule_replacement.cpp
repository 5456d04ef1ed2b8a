// The escapes of a replacement: tftpd-hpa's list, and nothing else, so that a file meant for
// it means the same here or does not load.
#include "protocol/rule_replacement.h"

namespace sorvel {

namespace {

ReplacementPiece escaped(char c) {
    if (c >= '0' && c <= '9') {
        return {PieceKind::Group, c, static_cast<unsigned>(c - '0'), 2};
    }
    switch (c) {
    case 'i':
        return {PieceKind::ClientText, c, 0, 2};
    case 'x':
        return {PieceKind::ClientHex, c, 0, 2};
    case 'U':
        return {PieceKind::Upper, c, 0, 2};
    case 'L':
        return {PieceKind::Lower, c, 0, 2};
    case 'E':
        return {PieceKind::EndCase, c, 0, 2};
    case '\\':
    case '#':
        return {PieceKind::Literal, c, 0, 2};
    default:
        if (isRuleBlank(c)) {
            return {PieceKind::Literal, c, 0, 2};
        }
        return {PieceKind::UnknownEscape, c, 0, 2};
    }
}

} // namespace

ReplacementPiece readPiece(const char* at, const char* end) {
    if (*at != '\\') {
        return {PieceKind::Literal, *at, 0, 1};
    }
    if (at + 1 == end) {
        return {PieceKind::LoneBackslash, '\\', 0, 1};
    }
    return escaped(at[1]);
}

} // namespace sorvel
