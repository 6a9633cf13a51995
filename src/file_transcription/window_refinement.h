#pragma once
// After each window of a file transcription: the window's segments refined one by one by the
// local language model (with their neighbours' texts as context), or only converted to
// Traditional characters when no language model is downloaded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/protocol_records.h"
#include "service/server_api.h"

namespace corvel::service {
class ServiceManager;
}

namespace corvel::file_transcription {

inline constexpr std::size_t kNeighbourContextChars = 80;

// "Context — previous: 「{}」 next: 「{}」" and its one-sided forms; none without neighbours.
// Each neighbour is cut to its first 80 characters.
std::optional<std::string> context_directive(const std::optional<std::string_view>& previous,
                                             const std::optional<std::string_view>& next);

// The /process body of one segment's refinement.
service::ProcessRequest refinement_request(const std::string& text, const std::string& language,
                                           std::optional<std::string> directive);

struct WindowFlags {
  bool has_language_model = false;
  bool needs_traditional = false;
};

// `segments` are sorted by start. Changes the texts of the segments lying within
// [window_start - 0.1, window_end + 0.1] in place; never fails (a failed refinement keeps the
// segment's raw text). A refinement that comes back empty keeps the raw text too. Returns how
// many segments at the front it did not look at.
std::size_t post_process_window(std::vector<service::AlignmentSegment>& segments,
                                float window_start, float window_end, const WindowFlags& flags,
                                const std::string& language, service::ServiceManager& service);

}  // namespace corvel::file_transcription
