// Captures what the code under test prints on standard output, through a real file: the
// console's buffered lines are flushed into it whenever its text is read.
#pragma once

#include <string>

namespace sorvel::test {

class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything printed since the capture began.
    std::string text() const;

  private:
    int savedStdout_ = -1;
    int captureFd_ = -1;
};

} // namespace sorvel::test
