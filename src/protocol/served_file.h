// The file side of a request: what a requested name becomes on its way to the open, which
// names may be served, and how a served file is opened. Its blocks are read into the store
// (protocol/window.h).
#pragma once

#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// What a request's name led to.
enum class RequestedPath {
    Found,   // the path is one to open
    Refused, // a rule of -map refuses the request
    Climbs,  // not served: it climbs out of the root, is too long, or the rules failed on it
};

// The path a request's name is opened at, written whole into conn.filePath, also when it is
// not served, so that the lines show what was asked for. The name as the client sent it is
// run through the rules of -map (a line with -v for each name rewritten), then folded by
// -windows-names; the ".." rule and the length limit apply to that name, or, where it climbs
// out of the root, the name as sent is the one shown. With -client-root it is looked up below
// the client's own directory, <root>/<client>, where that is a directory: one stat, and for a
// link-layer address one question to the neighbour table, for each request.
[[nodiscard]] RequestedPath resolveRequestedPath(Connection& conn, const char* fileName);

// Whether the requested name has a component that is exactly "..". Both "/" and "\" cut
// components, so a name written for either kind of client is judged the same way.
[[nodiscard]] bool hasParentComponent(const char* name);

// The name a Windows boot file asks for, as it is looked up with "-windows-names": every
// backslash a slash and every ASCII capital letter small ("\Boot\BCD" is "/boot/bcd"), into
// `mapped`, which holds at least as much as the name. One pass over it; nothing is scanned.
void mapWindowsName(const char* name, char* mapped);

// Opens a regular file for reading and gives its descriptor and size, or -1. Anything
// else (a directory, a FIFO, a device) counts as a file that cannot be opened: a read of a
// FIFO or a device could block the worker's loop, and every transfer it serves, or never end.
[[nodiscard]] int openRegularFile(const char* path, std::int64_t& size);

} // namespace sorvel
