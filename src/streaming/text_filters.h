#pragma once
// Guards against a recogniser's hallucinated repetitions, and the spreading of a transcribed
// text over the timed segments of its forced alignment. Free functions without state.
// Texts are UTF-8; characters are Unicode scalar values; words are the pieces between runs of
// Unicode white space; "case-insensitive" maps only A-Z to a-z.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::streaming {

// True when some pattern of 1 to `max_pattern_length` characters (at most n / `min_repeats`)
// follows itself at least `min_repeats` times in a row; never for texts shorter than
// 2 * `min_repeats` characters. The loops pass 4 and 8.
bool detect_text_repetition(std::string_view text, std::size_t max_pattern_length,
                            std::size_t min_repeats);

// True when (adjacent equal word pairs, counted without overlap, plus doubled words such as
// "haha") / word count reaches `threshold`; never for fewer than 3 words. The loops pass 0.3.
bool detect_word_repetition(std::string_view text, float threshold);

// The words with doubled words halved and each word that repeats its predecessor dropped,
// joined by single blanks.
std::string cleanup_word_repetition(std::string_view text);

// Gives each text, in order, the stretch of `full_text` up to and including its first
// occurrence from the current position on (so the blanks and punctuation before it); a text
// not found stays as it is. What is left of `full_text` goes to the last text. When every token
// is found, the texts joined give back `full_text`.
void redistribute_text(std::string_view full_text, std::span<std::string* const> texts);

// The same over a list of segments with a `text` member (the aligner's segments).
template <class Segment>
void redistribute_text_to_segments(std::string_view full_text, std::vector<Segment>& segments) {
  std::vector<std::string*> texts;
  texts.reserve(segments.size());
  for (Segment& segment : segments) texts.push_back(&segment.text);
  redistribute_text(full_text, texts);
}

}  // namespace corvel::streaming
