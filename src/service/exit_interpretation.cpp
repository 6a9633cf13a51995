/*
 * Splits a wait status into an exit code or a signal with a line describing it, and separately
 * picks the message shown to the user. The message depends first on what the server printed, then
 * on the exit code, then on whether the raw status is zero. The two functions share no state.
 */
#include "service/exit_interpretation.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvel::service {

namespace {

constexpr int kStoppedMarker = 0x7f;

std::string exit_description(int code) {
  switch (code) {
    case 0: return "Exited normally (unexpected during service)";
    // 137 is 128 + 9, the shell convention for a child ended by signal 9. It arrives as an
    // ordinary exit code, so signal_description does not see it; 139 is 128 + 11 in the same way.
    case 137: return "Exit 137: killed (likely out of memory)";
    case 139: return "Exit 139: segmentation fault";
    case 255: return "Exit 255: unhandled critical error or resource exhaustion";
    default: return "Exited with code " + std::to_string(code);
  }
}

std::string signal_description(int number) {
  switch (number) {
    case 6: return "Aborted with SIGABRT";
    case 9: return "Killed by SIGKILL (OOM killer or forced termination)";
    case 11: return "Crashed with SIGSEGV (segmentation fault)";
    default: return "Killed by signal " + std::to_string(number);
  }
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string lowered;
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // "I" into a dotless letter and "METALLIB" would no longer match.
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

ExitInterpretation interpret_exit_status(int raw_status) {
  // A status of 0x8900 gives signal 0 and code 137; 0x8b gives signal 11, its top bit masked off.
  const int signal = raw_status & 0x7f;
  if (signal == 0) {
    const int code = (raw_status >> 8) & 0xff;
    return {code, std::nullopt, exit_description(code)};
  }
  if (signal == kStoppedMarker) return {std::nullopt, std::nullopt, "Unknown exit status"};
  return {std::nullopt, signal, signal_description(signal)};
}

std::string build_exit_user_message(std::optional<int> exit_code, int raw_status,
                                    std::string_view output_tail) {
  const std::string tail = lower_case(output_tail);
  if (contains(tail, "metallib") || (contains(tail, "metal") && contains(tail, "library not found"))) {
    return "GPU initialization failed. Please restart the application.";
  }
  if (contains(tail, "out of memory") || contains(tail, "cannot allocate")) {
    return "Not enough memory to load the model. Please close other applications and try again.";
  }
  // An absent exit code equals neither number, so the raw status then decides.
  if (exit_code == 9 || exit_code == 137) {
    return "Not enough memory. Please close other applications and try again.";
  }
  if (raw_status != 0) return "Service failed to start. Please try again.";
  return "Transcription service stopped unexpectedly. Please try again.";
}

}  // namespace corvel::service
