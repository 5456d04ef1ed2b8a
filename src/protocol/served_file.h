// The file side of a transfer: which requested names may be served, and how a served file
// is opened and read.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

constexpr std::size_t pathCapacity = 260; // 259 characters and the terminating zero

// Whether the requested name has a component that is exactly "..". Both "/" and "\" cut
// components, so a name written for either kind of client is judged the same way.
[[nodiscard]] bool hasParentComponent(const char* name);

// The name a Windows boot file asks for, as it is looked up with "-windows-names": every
// backslash a slash and every ASCII capital letter small ("\Boot\BCD" is "/boot/bcd"), into
// `mapped`, which holds at least as much as the name. One pass over it; nothing is scanned.
void mapWindowsName(const char* name, char* mapped);

// Opens a regular file for reading and gives its descriptor and size, or -1. Anything
// else (a directory, a FIFO, a device) counts as a file that cannot be opened: a FIFO or a
// device could block the one-client server or never end.
[[nodiscard]] int openRegularFile(const char* path, std::int64_t& size);

struct BlocksRead {
    std::uint64_t bytes; // read into the parts in order, up to the end of the file
    bool failed;         // a read failed after those bytes
};

// Reads the file from `offset` into the parts, in order, with as few calls as the file
// gives: one, unless the file ends first (then one more finds the end) or a read fails.
// The parts are used up as they fill.
[[nodiscard]] BlocksRead readBlocksAt(int file, iovec* parts, std::size_t count,
                                      std::uint64_t offset);

} // namespace sorvel
