#include "support/console_capture.h"

#include "platform/console_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sorvel::test {

ConsoleCapture::ConsoleCapture() {
    // Lines of the server's console wait in its buffer until a flush: what came before the
    // capture goes to the old standard output, what comes after to the capture.
    static_cast<void>(flushConsoleWithin(1000));
    std::fflush(stdout);
    savedStdout_ = dup(STDOUT_FILENO);
    char name[] = "/tmp/sorvel-console-XXXXXX";
    captureFd_ = mkstemp(name);
    unlink(name);
    dup2(captureFd_, STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
    static_cast<void>(flushConsoleWithin(1000));
    std::fflush(stdout);
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    close(captureFd_);
}

std::string ConsoleCapture::text() const {
    static_cast<void>(flushConsoleWithin(1000));
    std::fflush(stdout);
    std::string result;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(captureFd_, chunk, sizeof chunk, offset);
        if (got <= 0) {
            break;
        }
        result.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    return result;
}

} // namespace sorvel::test
