// The name check, the open and the positioned reads of a served file.
#include "protocol/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sorvel {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

// The terminating zero closes the last component just as a separator closes the others, so "a/.."
// is caught as well as "../a".
bool hasParentComponent(const char* name) {
    const char* component = name;
    for (const char* c = name;; ++c) {
        if (*c == '\0' || isSeparator(*c)) {
            // The length is tested first: "..b" is three long and passes, and both characters
            // compared lie before c.
            if (c - component == 2 && component[0] == '.' && component[1] == '.') {
                return true;
            }
            if (*c == '\0') {
                return false;
            }
            component = c + 1;
        }
    }
}

// Each byte gives exactly one byte, so the result is as long as the name.
void mapWindowsName(const char* name, char* mapped) {
    for (; *name != '\0'; ++name, ++mapped) {
        const char c = *name;
        *mapped = c == '\\' ? '/' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    *mapped = '\0';
}

int openRegularFile(const char* path, std::int64_t& size) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer.
    const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file == -1) {
        return -1;
    }
    struct stat status {};
    // Asked of the descriptor, not the path, so type and size belong to the very file that was
    // opened, even if the path is replaced meanwhile.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        static_cast<void>(close(file));
        return -1;
    }
    // Set only on success; a caller that gets -1 finds its size unchanged.
    size = status.st_size;
    return file;
}

BlocksRead readBlocksAt(int file, iovec* parts, std::size_t count, std::uint64_t offset) {
    BlocksRead result{0, false};
    while (count > 0) {
        const ssize_t got =
            preadv(file, parts, static_cast<int>(count), static_cast<off_t>(offset + result.bytes));
        // The end of the file is not a failure: the caller sees fewer bytes than the parts hold.
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // Interrupted before reading anything, so the same parts and offset are tried again.
            if (errno == EINTR) {
                continue;
            }
            result.failed = true;
            break;
        }
        result.bytes += static_cast<std::uint64_t>(got);
        // Past the parts filled, and into the one filled in part.
        auto left = static_cast<std::size_t>(got);
        // With two parts of 512 bytes and 700 read, the first is passed, left becomes 188, and the
        // second goes on at byte 188 with 324 to fill.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        // With no part left, parts points past the array and must not be touched.
        if (count > 0) {
            parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return result;
}

} // namespace sorvel
