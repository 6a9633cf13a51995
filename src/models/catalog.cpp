/*
 * Holds the fixed list of models the program offers and answers questions about it. The list is
 * built anew on each call, so callers get their own copies and may move parts out of them. The
 * speech and language models come from get_available_models; the aligner is kept apart and joins
 * them only in get_all_models, which is why the lookups by type don't find it. The name functions
 * and to_json turn an entry into the text form used outside C++.
 */
#include <algorithm>

#include "models/model_info.h"

namespace corvel::models {

namespace {

std::vector<std::string> languages_of_qwen3_asr() {
  return {"english", "chinese", "traditional_chinese", "japanese", "korean", "cantonese",
          "minnan", "minnan_traditional", "spanish", "french", "german", "italian",
          "portuguese", "russian", "arabic", "thai", "vietnamese", "indonesian",
          "malay", "hindi", "turkish", "dutch", "polish"};
}

std::vector<std::string> languages_of_whisper() {
  return {"english", "chinese", "japanese", "korean", "spanish", "french", "german"};
}

std::vector<std::string> languages_of_language_models() {
  return {"english", "chinese", "japanese", "korean", "french", "german", "spanish"};
}

std::vector<std::string> languages_of_aligner() {
  return {"chinese", "cantonese",  "english", "german", "spanish", "french",
          "italian", "portuguese", "russian", "korean", "japanese"};
}

}  // namespace

// Each row fills ModelInfo by position, so the order of values must follow its fields. Rows that
// share a model_type need the same language list, because get_supported_languages answers from the
// first match. size_bytes must not be zero: a download divides by it for its percentage until the
// hub's file list has given real sizes.
std::vector<ModelInfo> get_available_models() {
  using enum ModelCategory;
  using enum ModelSize;
  return {
      {"qwen3-asr-1.7b", "Qwen3 ASR",
       "High-quality multilingual ASR model with 30+ languages support",
       "mlx-community/Qwen3-ASR-1.7B-bf16", Asr, Medium, 3'400'000'000, "qwen3",
       languages_of_qwen3_asr()},
      {"whisper-base", "Whisper Base",
       "Fast and lightweight ASR model, good for quick transcriptions",
       "mlx-community/whisper-base-asr-fp16", Asr, Small, 290'000'000, "whisper",
       languages_of_whisper()},
      {"whisper-large-v3", "Whisper Large V3",
       "Highest accuracy Whisper model, best for professional transcriptions",
       "mlx-community/whisper-large-v3-asr-fp16", Asr, Large, 3'100'000'000, "whisper",
       languages_of_whisper()},
      {"whisper-large-v3-turbo", "Whisper Large V3 Turbo",
       "Optimized large model with faster inference, great balance of speed and accuracy",
       "mlx-community/whisper-large-v3-turbo-asr-fp16", Asr, Large, 1'600'000'000, "whisper",
       languages_of_whisper()},
      {"qwen3.5-4b-4bit", "Qwen3.5 4B",
       "Lightweight LLM for transcription refinement. ~3 GB, fast on all Apple Silicon.",
       "mlx-community/Qwen3.5-4B-MLX-4bit", Llm, Small, 3'000'000'000, "qwen3_5",
       languages_of_language_models()},
      {"qwen3.5-9b-4bit", "Qwen3.5 9B",
       "Balanced LLM for transcription refinement. ~5 GB, good quality on all Apple Silicon.",
       "mlx-community/Qwen3.5-9B-MLX-4bit", Llm, Medium, 5'500'000'000, "qwen3_5",
       languages_of_language_models()},
      {"qwen3.5-27b-4bit", "Qwen3.5 27B",
       "High-quality LLM for summarization and advanced post-processing. ~15 GB, ~13 tok/s on "
       "Apple Silicon.",
       "mlx-community/Qwen3.5-27B-4bit", Llm, Large, 15'400'000'000, "qwen3_5",
       languages_of_language_models()},
      {"qwen3.5-35b-a3b-4bit", "Qwen3.5 35B-A3B (MoE)",
       "Qwen3.5 35B sparse MoE LLM (3B active params). Efficient inference with large model "
       "capacity.",
       "mlx-community/Qwen3.5-35B-A3B-4bit", Llm, Large, 18'500'000'000, "qwen3_5_moe",
       languages_of_language_models()},
      {"gemma-4-31b-it-4bit", "Gemma 4 31B",
       "Google Gemma 4 31B instruction-tuned model. Multimodal capable, strong reasoning. ~17 GB.",
       "mlx-community/gemma-4-31b-it-4bit", Llm, Large, 17'000'000'000, "gemma4",
       languages_of_language_models()},
      {"gemma-4-26b-a4b-it-4bit", "Gemma 4 26B-A4B (MoE)",
       "Google Gemma 4 sparse MoE (4B active params). Fast inference with large model capacity. "
       "~14 GB.",
       "mlx-community/gemma-4-26b-a4b-it-4bit", Llm, Large, 14'000'000'000, "gemma4",
       languages_of_language_models()},
  };
}

// Not part of get_available_models, so code that reads that list never sees it, yet a download
// finds its id through get_all_models.
ModelInfo get_aligner_model() {
  return {"qwen3-forced-aligner-0.6b-bf16",
          "Qwen3 Forced Aligner 0.6B",
          "Word-level timestamp alignment for transcriptions",
          "mlx-community/Qwen3-ForcedAligner-0.6B-bf16",
          ModelCategory::Aligner,
          ModelSize::Small,
          1'840'000'000,
          "qwen3_forced_aligner",
          languages_of_aligner()};
}

std::vector<ModelInfo> get_all_models() {
  std::vector<ModelInfo> models = get_available_models();
  models.push_back(get_aligner_model());
  return models;
}

// Gives the distinct types of the speech models: the three whisper rows collapse into one, so the
// result is "qwen3" and "whisper".
std::vector<std::string> get_supported_models() {
  std::vector<std::string> types;
  for (const ModelInfo& model : get_available_models()) {
    if (model.category == ModelCategory::Asr) types.push_back(model.model_type);
  }
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

// Takes a model_type, not an id. The language list is moved out of a temporary copy of the
// catalogue, so later calls are not affected. An unknown type gets English alone, and so does the
// aligner's, since the search doesn't cover it.
std::vector<std::string> get_supported_languages(std::string_view model_type) {
  for (ModelInfo& model : get_available_models()) {
    if (model.model_type == model_type) return std::move(model.languages);
  }
  return {"english"};
}

std::string_view category_name(ModelCategory category) {
  // No default case, so a compiler can warn when a new category lacks a name; the empty text after
  // the switch is for a value outside the enumerators.
  switch (category) {
    case ModelCategory::Asr: return "asr";
    case ModelCategory::Aligner: return "aligner";
    case ModelCategory::Llm: return "llm";
  }
  return "";
}

std::string_view size_name(ModelSize size) {
  switch (size) {
    case ModelSize::Small: return "small";
    case ModelSize::Medium: return "medium";
    case ModelSize::Large: return "large";
  }
  return "";
}

// Enums go out as their names, and the keys are in snake case, unlike the camel case of the
// download progress events.
Json to_json(const ModelInfo& model) {
  Json json = Json::object();
  json["id"] = model.id;
  json["name"] = model.name;
  json["description"] = model.description;
  json["hf_repo"] = model.hf_repo;
  json["category"] = category_name(model.category);
  json["size"] = size_name(model.size);
  json["size_bytes"] = model.size_bytes;
  json["model_type"] = model.model_type;
  json["languages"] = model.languages;
  return json;
}

}  // namespace corvel::models
