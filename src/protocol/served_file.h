// The file side of a request: which requested names may be served, and how a served file is
// opened. Its blocks are read into the store (protocol/window.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvel {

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
