/*
 * Checks the small JSON record that names a running server, and the settings that go with it.
 * Records are saved into temporary folders, read back as text and parsed, then removed. Further
 * tests cover who may read the file, which folders and links are refused as a place for it, and
 * which texts count as a record. The last tests cover the choice of the record's folder and the
 * command line and address built from a service configuration.
 */
#include "service/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/service_config.h"
#include "support/temp_folder.h"

namespace corvel::service {
namespace {

TEST(PidFile, IsCompactJsonThatReadsBack) {
  const struct {
    std::uint32_t pid;
    std::uint16_t port;
    std::string text;
  } cases[] = {
      {4242, 8443, R"({"pid":4242,"port":8443})"},
      {777, 8450, R"({"pid":777,"port":8450})"},
  };
  test::TempFolder folder;
  // Neither level of this path exists yet, so saving has to create both.
  const auto pid_folder = folder.path() / "data" / "corvel-voice";
  for (const auto& c : cases) {
    // The second case saves over the first. Comparing the whole text shows that the old record is
    // replaced and not added to.
    save_pid_record(pid_folder, c.pid, c.port);
    const std::string text = test::read_file(pid_folder / "mlx-audio.pid");
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(parse_pid_record(text), (PidRecord{c.pid, c.port}));
  }
  remove_pid_record(pid_folder);
  EXPECT_FALSE(std::filesystem::exists(pid_folder / "mlx-audio.pid"));
  remove_pid_record(pid_folder);  // an absent file is no failure
}

TEST(PidFile, IsTheUsersAloneAndNeverWrittenIntoAFolderSomeoneElsePrepared) {
  namespace fs = std::filesystem;
  test::TempFolder folder;
  const auto own = folder.path() / "own";
  // With a mask of 0 the modes seen below are those the code asked for; a usual mask such as 022
  // could hide bits that are too wide. The mask belongs to the whole process, so it is put back at
  // once.
  const mode_t saved = ::umask(0);
  save_pid_record(own, 1, 8443);
  ::umask(saved);
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(own / "mlx-audio.pid").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  const auto victim = folder.write("victim.txt", "keep");
  fs::create_symlink(victim, own / "planted.pid");
  // The real file has to go first, since a link cannot be created under a name that is taken.
  fs::remove(own / "mlx-audio.pid");
  fs::create_symlink(victim, own / "mlx-audio.pid");
  save_pid_record(own, 2, 8443);
  // Whatever becomes of the link itself, the record must not be written through it into its
  // target.
  EXPECT_EQ(test::read_file(victim), "keep");

  const auto shared = folder.path() / "shared";
  fs::create_directory(shared);
  // A folder that anyone may write to is refused even though it belongs to the user.
  fs::permissions(shared, fs::perms::all);
  save_pid_record(shared, 3, 8443);
  EXPECT_FALSE(fs::exists(shared / "mlx-audio.pid"));
  const auto foreign = folder.path() / "foreign";
  fs::create_directory(foreign);
  // Giving a folder away takes root's rights. The id only has to differ from the user's own.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  save_pid_record(foreign, 4, 8443);
  EXPECT_FALSE(fs::exists(foreign / "mlx-audio.pid"));
}

TEST(PidFile, ReadsOnlyARecordWithBothValuesInRange) {
  // The pid must fit 32 bits without a sign and the port 16: 4294967295 is read, while 4294967296
  // and port 65536 are not. Key order is free and unknown keys are skipped, but a repeated key
  // spoils the record.
  const struct {
    std::string text;
    std::optional<PidRecord> record;
  } cases[] = {
      {R"({"pid":1,"port":8443,"started":"now"})", PidRecord{1, 8443}},
      {R"({"port":8443,"pid":4294967295})", PidRecord{4294967295u, 8443}},
      {R"({"pid":0,"port":8443})", PidRecord{0, 8443}},  // read, but names no process
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {R"({"pid":42})", std::nullopt},
      {R"({"pid":-5,"port":8443})", std::nullopt},
      {R"({"pid":4.5,"port":8443})", std::nullopt},
      {R"({"pid":4294967296,"port":8443})", std::nullopt},
      {R"({"pid":42,"port":65536})", std::nullopt},
      {R"({"pid":"42","port":8443})", std::nullopt},
      {R"({"pid":42,"port":8443,"pid":43})", std::nullopt},
      {R"([42,8443])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_record(c.text), c.record) << c.text;
}

TEST(PidFile, FallsBackToTmpWithoutUserFolders) {
  // Failed user folders are passed in as a value, so a record can still be kept when no home is
  // known.
  EXPECT_EQ(pid_folder(Result<support::Paths>(fail("no home"))), "/tmp/corvel-voice");
  const auto paths = support::Paths::under("/r");
  EXPECT_EQ(pid_folder(Result<support::Paths>(paths)), paths.service_data_dir());
}

TEST(ServerArguments, FollowTheFixedOrderWithOptionalsOnlyWhenGiven) {
  ServiceConfig config;
  config.mlx_audio_path = "/opt/mlx-audio";
  config.model_path = "/models/a b";
  config.model_type = "whisper";
  config.port = 8444;
  config.host = "127.0.0.1";
  EXPECT_EQ(server_arguments(config),
            (std::vector<std::string>{"serve", "-m", "/models/a b", "--model-type", "whisper", "-p",
                                      "8444", "--host", "127.0.0.1", "-v"}));
  // Optional arguments follow "-v", so the fixed part stays the same. Each value is its own
  // element, which is why "/models/a b" needs no quoting.
  config.chat_only = true;
  config.language = "english";
  config.aligner_model_path = "/models/aligner";
  config.llm_model_path = "/models/llm";
  config.llm_model_type = "qwen3";
  EXPECT_EQ(server_arguments(config),
            (std::vector<std::string>{"serve", "-m", "/models/a b", "--model-type", "whisper", "-p",
                                      "8444", "--host", "127.0.0.1", "-v", "--chat-only", "-l",
                                      "english", "--aligner-model", "/models/aligner",
                                      "--llm-model", "/models/llm", "--llm-model-type", "qwen3"}));
  EXPECT_EQ(base_url(config), "http://127.0.0.1:8444");
}

}  // namespace
}  // namespace corvel::service
