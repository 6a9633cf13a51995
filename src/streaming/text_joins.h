#pragma once
// Where two pieces of transcript meet: scripts written with blanks between words need one at the
// seam; Han, kana (and their punctuation), Thai, Lao, Khmer and Myanmar do not.
#include <string>
#include <string_view>
#include <vector>

#include "service/protocol_records.h"

namespace corvel::streaming {

// True when `before` ends and `after` starts with characters that a blank must separate.
bool needs_blank_between(std::string_view before, std::string_view after);

// `text` followed by `piece`, with a blank at the seam where one is needed.
std::string join_with_blank_if_needed(std::string_view text, std::string_view piece);

// Gives the first segment of a newly transcribed chunk a leading blank when the transcript before
// it ends in a word, so that chunks joined without a separator do not run together.
void separate_chunk(std::string_view transcript_before,
                    std::vector<service::AlignmentSegment>& chunk);

}  // namespace corvel::streaming
