// When servers are started, kept and replaced, with the stand-in and a model cache of marker files.
#include "service/orchestration.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "models/model_folders.h"
#include "shell/headless_shell.h"
#include "standin.h"

namespace corvel::service {
namespace {

namespace fs = std::filesystem;

// These ids must be in the list of available models; an id outside it is refused whatever the
// cache holds.
constexpr const char* kSpeechA = "whisper-base";
constexpr const char* kSpeechB = "whisper-large-v3";
constexpr const char* kLlm = "qwen3.5-4b-4bit";

// Gives each test its own folder, model cache, shell and manager. Members are destroyed in reverse
// order, so the manager goes first, while the shell, the script and the folder it was given still
// exist.
class OrchestrationTest : public testing::Test {
 protected:
  // The empty marker file alone makes a model count as downloaded, so no weights are needed.
  void download(const std::string& id) {
    test::write_file(cache_ / id / std::string(models::kCompletionMarker), "");
  }
  ServiceContext context() { return {shell_, manager_, current_model_, cache_, "/dev/null/mlx-audio"}; }
  std::size_t loading_events() const { return shell_.events(kLoadingEvent).size(); }

  test::TempFolder folder_;
  test::StandinScript script_{folder_.path() / "script.json"};
  fs::path cache_ = folder_.path() / "models";
  CurrentModel current_model_;
  shell::HeadlessShell shell_;
  ServiceManager manager_{folder_.path() / "pid", test::fast_timing()};
};

// The aligner's id is refused as unknown, although another test downloads it and sees it used as
// the aligner: it cannot be started as a speech model.
TEST_F(OrchestrationTest, UnknownAndUndownloadedModelsAreE005) {
  const struct {
    std::string id;
    std::string message;
    std::string detail;
  } cases[] = {
      {"qwen3-forced-aligner-0.6b-bf16", "Model not found: qwen3-forced-aligner-0.6b-bf16",
       "Model ID 'qwen3-forced-aligner-0.6b-bf16' is not in the available models list"},
      {"../etc", "Model not found: ../etc", "Model ID '../etc' is not in the available models list"},
      {kSpeechA, std::string("Model not downloaded: ") + kSpeechA,
       std::string("Model '") + kSpeechA + "' needs to be downloaded first"},
  };
  for (const auto& c : cases) {
    // The caller gets the message alone; the error code and the detail travel only in the loading
    // event.
    EXPECT_EQ(start_service_internal(context(), c.id, std::nullopt).error(), c.message);
    // The shell keeps the events of the earlier cases too, so the newest one is taken.
    const auto event = shell_.events(kLoadingEvent).back().payload;
    EXPECT_EQ(dump_json(event), dump_json(Json{{"status", "error"}, {"message", c.message},
                                                {"progress", nullptr}, {"errorCode", "E005"},
                                                {"detail", c.detail}}));
  }
  // A refused start must leave no trace: neither a held configuration nor a current model.
  EXPECT_FALSE(manager_.held_config().has_value());
  EXPECT_FALSE(current_model_.get().has_value());
}

// Root reads any folder: for the guard's life this thread checks files with the rights of the
// user nobody instead (the file-system ids are the thread's own; nothing else changes).
class FileRightsOfNobody {
 public:
  // Without root rights the guard does nothing, since the cleared permission bits already shut the
  // user out.
  FileRightsOfNobody() : root_(::geteuid() == 0) {
    // On Linux, leaving file-system id 0 also takes away the thread's power to bypass file
    // permissions, which is what makes the refusal appear.
    if (root_) ::setfsuid(65534);
  }
  ~FileRightsOfNobody() {
    // The id belongs to a thread, so the guard must end on the thread that created it.
    if (root_) ::setfsuid(0);
  }
  // A copy would restore root's rights as soon as it died, while the first guard was still meant
  // to hold.
  FileRightsOfNobody(const FileRightsOfNobody&) = delete;
  FileRightsOfNobody& operator=(const FileRightsOfNobody&) = delete;

 private:
  bool root_;
};

// A downloaded model whose folder the user may not enter: the refusal, not an invitation to
// download it all again.
TEST_F(OrchestrationTest, AModelFolderTheUserCannotReadIsReportedAsSuch) {
  download(kSpeechA);
  // The user nobody must be able to walk down to the model folder. Were one of these two closed,
  // the refusal would come from there and not from the folder under test.
  for (const fs::path& folder : {folder_.path(), cache_}) fs::permissions(folder, fs::perms(0755));
  fs::permissions(cache_ / kSpeechA, fs::perms::none);
  const std::string message =
      "Cannot read the model folder " + (cache_ / kSpeechA).string() + ": Permission denied";
  // Declared outside the block so that the result outlives the guard and is checked with normal
  // rights.
  Result<void> started = success();
  {
    FileRightsOfNobody nobody;
    started = start_service_internal(context(), kSpeechA, std::nullopt);
  }
  // Comes before the first ASSERT, which would leave the test on failure with a folder that its
  // owner cannot enter to clean up.
  fs::permissions(cache_ / kSpeechA, fs::perms::owner_all);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), message);
  EXPECT_EQ(dump_json(shell_.events(kLoadingEvent).back().payload),
            dump_json(Json{{"status", "error"}, {"message", message}, {"progress", nullptr},
                           {"errorCode", "E005"},
                           {"detail", std::string("Model '") + kSpeechA +
                                          "' cannot be read; check its folder's permissions"}}));
  EXPECT_FALSE(manager_.held_config().has_value());
}

TEST_F(OrchestrationTest, TheSameModelIsKeptAndAnotherReplacesIt) {
  download(kSpeechA);
  download(kSpeechB);
  download("qwen3-forced-aligner-0.6b-bf16");
  // The language is part of the request, so the repeated start below must pass "english" again to
  // ask for the same server.
  ASSERT_TRUE(start_service_internal(context(), kSpeechA, "english").ok());
  const auto first = manager_.held_config();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->mlx_audio_path, test::kStandinPath) << "the server next to the executable";
  EXPECT_EQ(first->model_path, (cache_ / kSpeechA).string());
  EXPECT_EQ(first->model_type, "whisper");
  EXPECT_EQ(first->language, "english");
  // No call names the aligner: its path is filled in because its marker was written to the cache
  // above.
  EXPECT_EQ(first->aligner_model_path, (cache_ / "qwen3-forced-aligner-0.6b-bf16").string());
  EXPECT_FALSE(first->chat_only);
  EXPECT_EQ(current_model_.get(), kSpeechA);

  // Counts events of any name, so even a loading or status event for the kept server would show.
  const std::size_t events = shell_.events().size();
  ASSERT_TRUE(start_service_internal(context(), kSpeechA, "english").ok());
  EXPECT_EQ(shell_.events().size(), events) << "kept without a word";

  ASSERT_TRUE(start_service_internal(context(), kSpeechB, std::nullopt).ok());
  EXPECT_EQ(manager_.held_config()->model_path, (cache_ / kSpeechB).string());
  EXPECT_EQ(current_model_.get(), kSpeechB);

  // A switch whose start fails leaves the old id, with no server running.
  script_.write(Json{{"exit", Json{{"code", 1}}}});
  EXPECT_EQ(start_service_internal(context(), kSpeechA, std::nullopt).error(),
            "Service failed to start. Please try again.");
  EXPECT_EQ(current_model_.get(), kSpeechB);
  EXPECT_FALSE(manager_.held_config().has_value());
}

TEST_F(OrchestrationTest, ASpeechStartReplacesAChatOnlyServer) {
  download(kSpeechA);
  // The error does not mean that nothing runs: the server is started first, and only then is the
  // lack of a language model reported.
  EXPECT_EQ(start_chat_service(context(), std::nullopt).error(), "No LLM model downloaded");
  const auto chat = manager_.held_config();
  ASSERT_TRUE(chat.has_value()) << "the chat server stays up";
  EXPECT_TRUE(chat->chat_only);
  EXPECT_EQ(chat->model_path, "");
  // The type is set even though the model path is empty.
  EXPECT_EQ(chat->model_type, "qwen3");

  // The running server has no speech model, so it cannot be kept for this request and must give
  // way.
  const auto started = start_service_internal(context(), kSpeechA, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(manager_.held_config()->chat_only);
  EXPECT_EQ(manager_.held_config()->model_path, (cache_ / kSpeechA).string());
}

TEST_F(OrchestrationTest, OverlappingSpeechStartsBothSucceed) {
  download(kSpeechA);
  // Each thread writes only its own result, and both are read after the joins, so they need no
  // lock.
  Result<void> first = success(), second = success();
  std::thread one([&] { first = start_service_internal(context(), kSpeechA, std::nullopt); });
  std::thread two([&] { second = start_service_internal(context(), kSpeechA, std::nullopt); });
  one.join();
  two.join();
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(manager_.get_status().model_loaded);
  // Two successes alone would also fit a second start that replaced the first server. A single
  // status event shows that the later caller took over the server already started.
  EXPECT_EQ(shell_.events(kStatusEvent).size(), 1u) << "one server was started";
}

TEST_F(OrchestrationTest, LanguageModelsAreLoadedThroughTheServer) {
  download(kSpeechA);
  download(kLlm);
  // The stand-in has no backend: the load after a speech start fails and is ignored.
  ASSERT_TRUE(start_service_internal(context(), kSpeechA, std::nullopt).ok());

  const std::string no_backend = "/llm/load failed: No inference backend exists on this platform";
  // Only the beginning is compared, so the server may add to its text. That the server's own words
  // come back also proves that the request reached it.
  EXPECT_TRUE(start_chat_service(context(), kLlm).error().starts_with(no_backend));
  EXPECT_TRUE(ensure_llm_loaded(manager_, cache_, std::nullopt).error().starts_with(no_backend));
  const struct {
    std::string id;
  } not_loadable[] = {{kSpeechA}, {"qwen3.5-9b-4bit"}, {"nothing"}};
  // A speech model that is downloaded, an id without a marker in the cache and an unknown id get
  // the same answer, so a caller cannot tell these causes apart.
  for (const auto& c : not_loadable) {
    EXPECT_EQ(ensure_llm_loaded(manager_, cache_, c.id).error(),
              "LLM model not found or not downloaded: " + c.id);
  }
}

// The argument is a path that cannot exist, so the result can only come from the search beside the
// executable.
TEST(GetMlxAudioPath, PrefersTheServerNextToTheExecutable) {
  EXPECT_EQ(get_mlx_audio_path("/dev/null/elsewhere"), test::kStandinPath);
}

}  // namespace
}  // namespace corvel::service
