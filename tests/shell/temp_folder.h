/*
 * Ties a directory tree to an object's lifetime: the constructor creates it, write() adds files
 * below it and the destructor deletes it, so copying is barred lest two owners delete one tree.
 */
#pragma once
// A fresh folder under the system temp folder, removed with everything in it at the end.
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace corvel::shell::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvel-shell-test.XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in place, hence the mutable buffer from
    // data().
    path_ = mkdtemp(pattern.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvel::shell::testing
