// The file side of a transfer: which requested names may be served, and how a served file
// is opened and read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvel {

constexpr std::size_t pathCapacity = 260; // 259 characters and the terminating zero

// Whether the requested name has a component that is exactly "..". Both "/" and "\" cut
// components, so a name written for either kind of client is judged the same way.
[[nodiscard]] bool hasParentComponent(const char* name);

// Opens a regular file for reading and gives its descriptor and size, or -1. Anything
// else (a directory, a FIFO, a device) counts as a file that cannot be opened: a FIFO or a
// device could block the one-client server or never end.
[[nodiscard]] int openRegularFile(const char* path, std::int64_t& size);

// Reads up to `capacity` bytes, fewer only at the end of the file. Gives -1 on a read error.
[[nodiscard]] long readBlock(int file, unsigned char* buffer, std::size_t capacity);

} // namespace sorvel
