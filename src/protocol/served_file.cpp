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

bool hasParentComponent(const char* name) {
    const char* component = name;
    for (const char* c = name;; ++c) {
        if (*c == '\0' || isSeparator(*c)) {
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

int openRegularFile(const char* path, std::int64_t& size) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer.
    const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file == -1) {
        return -1;
    }
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        static_cast<void>(close(file));
        return -1;
    }
    size = status.st_size;
    return file;
}

long readBlock(int file, unsigned char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
        const ssize_t got = read(file, buffer + filled, capacity - filled);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<long>(filled);
}

} // namespace sorvel
