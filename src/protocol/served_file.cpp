// The name check and the open of a served file.
#include "protocol/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        static_cast<void>(close(file));
        return -1;
    }
    size = status.st_size;
    return file;
}

} // namespace sorvel
