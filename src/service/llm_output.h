#pragma once
// Cleaning of what the local language model generates. Pure functions; any thread may call them.
#include <string>
#include <string_view>

namespace corvel::service {

// The text without the chat-template control tokens ("<|im_end|>", "<think>", "<blank12>", any
// "<|…|>", …), trimmed of white space at both ends. Text between a pair of tags stays.
std::string strip_llm_tokens(std::string_view text);

// The same removal without the trim, for streamed tokens whose leading blank separates words.
std::string remove_llm_tokens(std::string_view text);

// The final text of a refinement reduced to the bare corrected text: without reasoning and tool
// blocks, control tokens, target and context markers and a lead-in ending in "the corrected text
// is", trimmed. It may be empty.
std::string clean_llm_output(std::string_view text);

}  // namespace corvel::service
