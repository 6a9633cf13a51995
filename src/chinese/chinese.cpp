/*
 * Decides from a language key whether text needs conversion and which name the model gets, and
 * does the conversion with ICU. The key functions only compare text. to_traditional() goes from
 * UTF-8 to UTF-16 and back through one shared transform, created on first use.
 */
#include "chinese/chinese.h"

#include <memory>
#include <mutex>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "support/log.h"
#include "support/utf8.h"

namespace corvel::chinese {

namespace {

// Built once; ICU transliterators are not safe for concurrent use, so calls take turns.
class HansToHant {
 public:
  HansToHant() {
    UErrorCode status = U_ZERO_ERROR;
    transform_.reset(icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
    // A null transform marks the failure for good: creation is not tried again.
    if (U_FAILURE(status)) transform_.reset();
  }

  // Converts in place; false when the transform cannot be had.
  bool apply(icu::UnicodeString& text) {
    // Read without the lock, as transform_ does not change after construction.
    if (!transform_) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    transform_->transliterate(text);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<icu::Transliterator> transform_;
};

HansToHant& hans_to_hant() {
  static HansToHant instance;
  return instance;
}

}  // namespace

std::optional<std::string> model_language(std::string_view language_key) {
  if (language_key == "minnan_traditional") return "minnan";
  if (language_key == "auto") return std::nullopt;
  return std::string(language_key);
}

bool needs_traditional_conversion(std::string_view language_key) {
  return language_key == "traditional_chinese" || language_key == "minnan_traditional" ||
         language_key.find("繁體") != std::string_view::npos;
}

std::string to_traditional(std::string_view text) {
  // Invalid bytes would come back as replacement characters, so such text is left alone.
  if (text.empty() || !utf8::is_valid(text)) return std::string(text);
  icu::UnicodeString converted = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (!hans_to_hant().apply(converted)) {
    log::warn(log::target::kChinese, "[chinese] CFStringTransform Hans-Hant failed");
    return std::string(text);
  }
  std::string result;
  // toUTF8String() appends, so result must start empty.
  converted.toUTF8String(result);
  return result;
}

}  // namespace corvel::chinese
