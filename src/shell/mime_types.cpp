/*
 * Maps a file name to a MIME type by taking the text after the last dot of its last component,
 * lowering its case and scanning a fixed table. Nothing is read from the file itself.
 */
#include "shell/mime_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace corvel::shell {
namespace {

// Extensions must be entered in lower case and without the dot, since the lookup lowers only the
// name it is given. The types are literals, so returned views stay valid for the whole run.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"html", "text/html"},        {"htm", "text/html"},           {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"css", "text/css"},            {"json", "application/json"},
    {"map", "application/json"},  {"txt", "text/plain"},          {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},         {"ico", "image/x-icon"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},        {"wasm", "application/wasm"},
    {"wav", "audio/wav"},         {"mp3", "audio/mpeg"},          {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},         {"flac", "audio/flac"},         {"webm", "audio/webm"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view file_name) {
  const auto slash = file_name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // Looked up in the base name so that a dot in a folder does not count: "a.b/readme" has no
  // extension, "x.min.js" gives "js", and "name." gives an empty one that matches nothing.
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(base.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace corvel::shell
