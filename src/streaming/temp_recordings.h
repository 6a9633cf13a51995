#pragma once
// The temporary recordings folder: new recording files, and the checks that keep the commands
// that take a path from the pages on the files the system itself wrote.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "support/private_files.h"
#include "support/result.h"

namespace corvel::streaming {

// Creates "{prefix}_{unix_seconds}.wav" in `folder` exclusively, so two recordings started in
// the same second never share a file: a name taken already gets "_2", "_3", ... before ".wav".
// Answers the file's name in the folder.
Result<std::string> create_recording_file(const support::HeldFolder& folder, std::string_view prefix,
                                          std::int64_t unix_seconds);

// The regular file `file` leads to, made absolute with its links resolved, when it lies
// directly in one of `folders` (also resolved); otherwise an error naming the path.
Result<std::filesystem::path> resolve_file_inside(
    const std::filesystem::path& file, std::initializer_list<std::filesystem::path> folders);

// Deletes one temporary recording; refuses anything outside `temp_dir`. Failure to delete:
// "Failed to delete temp file: {}".
Result<void> delete_temp_file(const std::filesystem::path& temp_dir,
                              const std::filesystem::path& file);

}  // namespace corvel::streaming
