// A temporary directory of real files, removed with everything in it at the end of a test.
#pragma once

#include <string>

namespace sorvel::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file below the directory (creating its parent directories) and gives its path.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

// Bytes that differ from block to block, so a misplaced or repeated block shows.
std::string patternBytes(std::size_t size, unsigned seed = 1);

std::string readWholeFile(const std::string& path);

} // namespace sorvel::test
