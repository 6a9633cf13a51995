/*
 * Checks how a raw wait status becomes an exit code, a signal number and a sentence, and how that
 * result, together with the tail of the server's output, becomes the message shown to the user.
 * Two small helpers build the statuses, so no process has to run. The first test compares whole
 * interpretations and then holds the helpers against the system's own wait macros. The second
 * feeds the exit code of each interpretation into the message builder along with the raw status.
 */
#include "service/exit_interpretation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace corvel::service {
namespace {

// Raw wait statuses as the system builds them.
constexpr int exited(int code) { return code << 8; }
// The signal number sits in the low bits and 0x80 marks a core dump. So signalled(11, true) is the
// raw value 139 and means SIGSEGV, while exited(139) is 139 << 8 = 35584 and means an exit code.
constexpr int signalled(int number, bool core_dumped = false) {
  return number | (core_dumped ? 0x80 : 0);
}

TEST(InterpretExitStatus, DescribesExitsAndSignals) {
  const struct {
    int raw;
    // Exit code and signal exclude each other, and a stopped process has neither.
    ExitInterpretation expected;
  } cases[] = {
      {exited(0), {0, std::nullopt, "Exited normally (unexpected during service)"}},
      {exited(1), {1, std::nullopt, "Exited with code 1"}},
      {exited(9), {9, std::nullopt, "Exited with code 9"}},
      {exited(137), {137, std::nullopt, "Exit 137: killed (likely out of memory)"}},
      {exited(139), {139, std::nullopt, "Exit 139: segmentation fault"}},
      {exited(255), {255, std::nullopt, "Exit 255: unhandled critical error or resource exhaustion"}},
      {signalled(6), {std::nullopt, 6, "Aborted with SIGABRT"}},
      {signalled(9), {std::nullopt, 9, "Killed by SIGKILL (OOM killer or forced termination)"}},
      {signalled(11), {std::nullopt, 11, "Crashed with SIGSEGV (segmentation fault)"}},
      {signalled(11, true), {std::nullopt, 11, "Crashed with SIGSEGV (segmentation fault)"}},
      {signalled(15), {std::nullopt, 15, "Killed by signal 15"}},
      {0x137f, {std::nullopt, std::nullopt, "Unknown exit status"}},  // stopped by SIGSTOP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpret_exit_status(c.raw), c.expected) << c.raw;
  }
  // The layout above is the system's own.
  EXPECT_TRUE(WIFEXITED(exited(1)) && WEXITSTATUS(exited(1)) == 1);
  EXPECT_TRUE(WIFSIGNALED(signalled(9)) && WTERMSIG(signalled(9)) == 9);
  EXPECT_TRUE(WIFSTOPPED(0x137f));
}

TEST(BuildExitUserMessage, TakesTheFirstRuleThatHoldsOnTheLastThreeLines) {
  const std::string gpu = "GPU initialization failed. Please restart the application.";
  const std::string model_memory =
      "Not enough memory to load the model. Please close other applications and try again.";
  const std::string memory = "Not enough memory. Please close other applications and try again.";
  const std::string failed = "Service failed to start. Please try again.";
  const std::string stopped = "Transcription service stopped unexpectedly. Please try again.";
  const struct {
    int raw;
    // Letter case does not matter, and the words of one rule may stand on different lines: "Metal
    // device found" and "Library not found" two lines apart still give the GPU message. The GPU
    // rule comes before the memory rule, as the last case shows.
    std::string tail;
    std::string expected;
  } cases[] = {
      {exited(1), "loading weights", failed},
      {signalled(9), "", failed},  // a signal has no exit code: rule 3 does not apply
      {exited(137), "", memory},
      {exited(9), "", memory},
      {exited(0), "", stopped},
      {exited(0), "failed to load default.metallib", gpu},
      {signalled(9), "Metal device found\nloading\nLibrary not found", gpu},
      {exited(1), "METAL: LIBRARY NOT FOUND", gpu},
      {exited(1), "metal ok\nlibrary loaded", failed},
      {exited(137), "RuntimeError: Out Of Memory", model_memory},
      {exited(0), "mmap: Cannot allocate memory", model_memory},
      {exited(1), "ÜBER OUT OF MEMORY", model_memory},
      {exited(0), "metallib and out of memory", gpu},
  };
  for (const auto& c : cases) {
    const auto interpretation = interpret_exit_status(c.raw);
    EXPECT_EQ(build_exit_user_message(interpretation.exit_code, c.raw, c.tail), c.expected)
        << c.raw << " " << c.tail;
  }
}

}  // namespace
}  // namespace corvel::service
