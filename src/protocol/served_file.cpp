#include "protocol/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

constexpr std::size_t directReadSize = readAheadCapacity / 2;

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Calls `readInto` until the parts are full, the file ends or a read fails, keeping what came
// before a failure. The parts are used up as they fill.
template <typename ReadInto>
BlocksRead readUntilFull(ReadInto readInto, iovec* parts, std::size_t count) {
    BlocksRead result{0, false};
    while (count > 0) {
        const ssize_t got = readInto(parts, count, result.bytes);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failed = true;
            break;
        }
        result.bytes += static_cast<std::uint64_t>(got);
        // Past the parts filled, and into the one filled in part.
        auto left = static_cast<std::size_t>(got);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return result;
}

// Reads at the file's position until `capacity` bytes, the end of the file or a read error.
BlocksRead fill(int file, unsigned char* buffer, std::size_t capacity) {
    iovec whole{buffer, capacity};
    return readUntilFull(
        [file](const iovec* part, std::size_t, std::uint64_t) {
            return read(file, part->iov_base, part->iov_len);
        },
        &whole, 1);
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

long readBlock(int file, ReadAhead& ahead, unsigned char* buffer, std::size_t blockSize) {
    std::size_t filled = 0;
    while (filled < blockSize) {
        const std::size_t wanted = blockSize - filled;
        if (ahead.next < ahead.end) {
            const std::size_t taken = std::min<std::size_t>(wanted, ahead.end - ahead.next);
            std::memcpy(buffer + filled, ahead.data + ahead.next, taken);
            ahead.next += static_cast<std::uint32_t>(taken);
            filled += taken;
            continue;
        }
        if (ahead.failed) {
            return -1;
        }
        if (ahead.atEndOfFile) {
            break;
        }
        if (wanted >= directReadSize) {
            // Large blocks skip the copy: the read goes straight into the reply slot.
            const BlocksRead direct = fill(file, buffer + filled, wanted);
            if (direct.failed) {
                return -1;
            }
            ahead.atEndOfFile = direct.bytes < wanted;
            filled += direct.bytes;
            break;
        }
        const BlocksRead piece = fill(file, ahead.data, readAheadCapacity);
        ahead.next = 0;
        ahead.end = static_cast<std::uint32_t>(piece.bytes);
        ahead.failed = piece.failed;
        ahead.atEndOfFile = !piece.failed && piece.bytes < readAheadCapacity;
    }
    return static_cast<long>(filled);
}

BlocksRead readBlocksAt(int file, iovec* parts, std::size_t count, std::uint64_t offset) {
    return readUntilFull(
        [file, offset](const iovec* left, std::size_t leftCount, std::uint64_t done) {
            return preadv(file, left, static_cast<int>(leftCount),
                          static_cast<off_t>(offset + done));
        },
        parts, count);
}

} // namespace sorvel
