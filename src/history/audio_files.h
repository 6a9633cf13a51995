#pragma once
// The audio folder: each record's own copy of its audio, named "{record id}.{extension}".
// A record id becomes a file name only when it is a lower-case hyphenated UUID.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace corvel::support {
struct Paths;
}

namespace corvel::history {

// 8-4-4-4-12 lower-case hexadecimal digits.
bool is_record_id(std::string_view id);

// paths.app_data_dir() / audio, created with its missing parents.
Result<std::filesystem::path> get_audio_dir(const support::Paths& paths);

// Copies `source` to the audio folder as "{record_id}.{extension}" (the source's extension,
// case kept; "m4a" when it has none) and returns the copy's path. The bytes go to a temporary
// name first, so the final name only ever holds a whole copy. Blocking: call it off the main
// thread.
Result<std::string> copy_audio_file(const support::Paths& paths, const std::string& source,
                                    const std::string& record_id);

// Deletes the first of "{record_id}.m4a", .wav, .mp3, .flac, .ogg, .aac that exists; nothing to
// delete is no error.
Result<void> delete_audio_file(const support::Paths& paths, const std::string& record_id);

}  // namespace corvel::history
