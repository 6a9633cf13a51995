#pragma once
// MIME types by file extension, for the embedded pages and the local files the pages load.
#include <string_view>

namespace corvel::shell {

// The MIME type for a file name's extension (letter case ignored); "application/octet-stream"
// for an extension the table does not know.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace corvel::shell
