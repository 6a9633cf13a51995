#pragma once
// The fixed catalog of models the system can download and run: four speech-recognition models,
// six language models and one forced aligner. Every call builds new values owned by the caller;
// nothing changes an entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace corvel::models {

enum class ModelCategory { Asr, Aligner, Llm };

enum class ModelSize { Small, Medium, Large };

struct ModelInfo {
  std::string id;  // also the name of the model's folder in the model cache
  std::string name;
  std::string description;
  std::string hf_repo;  // "owner/name" on the model hub
  ModelCategory category;
  ModelSize size;
  std::uint64_t size_bytes;  // nominal download size in bytes, not the exact sum of the files
  std::string model_type;    // model family, passed to the inference server
  std::vector<std::string> languages;  // language keys in the order the pages show them

  bool operator==(const ModelInfo&) const = default;
};

// The speech and language models in catalog order; never the aligner.
std::vector<ModelInfo> get_available_models();

// The forced aligner, kept apart from get_available_models().
ModelInfo get_aligner_model();

// get_available_models() followed by the aligner: every model the hub download may fetch.
std::vector<ModelInfo> get_all_models();

// The model types of the speech models, sorted by byte order, each once.
std::vector<std::string> get_supported_models();

// The languages of the first available model of this type (exact, case-sensitive match), or
// ["english"] when none has it.
std::vector<std::string> get_supported_languages(std::string_view model_type);

std::string_view category_name(ModelCategory category);
std::string_view size_name(ModelSize size);

// Keys in field order; category and size as their lower-case names.
Json to_json(const ModelInfo& model);

}  // namespace corvel::models
