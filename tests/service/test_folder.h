/*
 * Gives a test a uniquely named folder that lives as long as its TestFolder object, and helpers
 * that write and read whole files at paths the caller chooses.
 */
#pragma once
// Small fixtures of the service tests: a throwaway folder and whole-file reads and writes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace corvel::test {

class TestFolder {
 public:
  TestFolder() {
    // mkdtemp fills in the X's in this buffer and returns a pointer to it, so path_ copies the
    // name before the buffer goes.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-service-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two owners would both remove the same folder.
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream input(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

}  // namespace corvel::test
