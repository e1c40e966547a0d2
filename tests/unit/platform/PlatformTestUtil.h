// Small helpers shared by the platform tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"

namespace corvane::platform::test {

// Gives the platform tests a temporary directory under one fixed name, and reads and writes whole
// files in binary mode so that contents can be compared byte for byte.
class TempDir : public corvane::test::TempDir {
  public:
    TempDir() : corvane::test::TempDir("corvane-platform") {}
};

inline std::string readBytes(const std::filesystem::path &path) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
    // An ofstream does not create missing directories.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace corvane::platform::test
