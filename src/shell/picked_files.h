#pragma once
// The files the user chose in an open-file dialog during this run: the only files outside the
// system's own folders a record may name as its audio. Any thread.
#include <filesystem>

namespace corvel::shell {

void remember_picked_file(const std::filesystem::path& file);
// True when `file` resolves to a file remembered above.
bool was_picked_file(const std::filesystem::path& file);

}  // namespace corvel::shell
