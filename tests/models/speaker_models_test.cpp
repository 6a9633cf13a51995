/*
 * Fetches speaker models from a fake release host into a temporary folder and checks the returned
 * results, the files on disk and the progress events a headless shell records. The shared fixture
 * begins with a host that serves three good files and a models folder that does not exist yet; a
 * test then changes what is served or already on disk before it calls download_models or
 * ensure_vad_model. Failure tests look for leftovers under final and temporary names, and several
 * repeat the download against good files to show that it recovers. The last two tests call
 * extract_tar_bz2_securely directly, with neither host nor shell.
 */
#include "diarization/speaker_models.h"

#include <archive_entry.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diarization/secure_extract.h"
#include "support/temp_folder.h"
#include "shell/headless_shell.h"
#include "support/fake_release_files.h"

namespace corvel::diarization {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::FakeReleaseFiles;
using test::TempFolder;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::StartsWith;

// Serves both as the entry name inside the archive and as the path under the models folder, so
// unpacking must keep the archive's own top folder.
constexpr const char* kSegmentationModel = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
constexpr const char* kEmbedding = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
constexpr const char* kVad = "silero_vad.onnx";

// The part of a progress event's payload that the tests compare. The total is checked in events(),
// while percent and error are read from the raw payload where a test needs them.
struct Progress {
  std::string status;
  std::uint64_t downloaded;
  std::string current_file;
  bool operator==(const Progress&) const = default;
};

// Lets a failed matcher print an event as readable text, such as: downloading 0 'Segmentation
// Model'. The quotes keep an empty file name visible.
std::ostream& operator<<(std::ostream& out, const Progress& progress) {
  return out << progress.status << " " << progress.downloaded << " '" << progress.current_file
             << "'";
}

// Members are built in declaration order before the constructor body registers the files, so
// archive_ and embedding_ are ready by then. Destruction runs backwards, so the host is gone
// before temp_ removes the folder.
class SpeakerModelsTest : public ::testing::Test {
 protected:
  SpeakerModelsTest() {
    release_.set_file(test::kSegmentationArchivePath, archive_);
    release_.set_file(test::kEmbeddingModelPath, embedding_);
    release_.set_file(test::kVadModelPath, "silero");
  }

  // Runs against the fixture's own host with the default limits. Tests that need another host or
  // other limits call download_models themselves.
  Result<void> download() { return download_models(shell_, dir_, release_.base_url()); }

  // Converts the recorded events in order and checks on the way that each states the same total,
  // whatever files were already present. Repeated downloads in one test add to the same record
  // unless it is cleared.
  std::vector<Progress> events() const {
    std::vector<Progress> seen;
    for (const auto& event : shell_.events(kDiarizationDownloadProgressEvent)) {
      EXPECT_EQ(event.payload["totalBytes"], kSpeakerModelsTotalBytes);
      seen.push_back({event.payload["status"], event.payload["downloadedBytes"],
                      event.payload["currentFile"]});
    }
    return seen;
  }

  // The events with a file's run of per-chunk progress cut to its first and last event (their
  // number depends on how the network delivers the body).
  std::vector<Progress> milestones() const {
    // Both events must be downloads of the same file, so an extracting event or a change of file
    // ends a run.
    const auto same_run = [](const Progress& a, const Progress& b) {
      return a.status == "downloading" && b.status == "downloading" &&
             a.current_file == b.current_file;
    };
    std::vector<Progress> folded;
    for (const Progress& event : events()) {
      const std::size_t count = folded.size();
      // An event replaces the last one only when two of its run are already kept. Counts of 0,
      // 100, 250 and 400 for one file become 0 and 400: the first two are pushed, then 250 and 400
      // each overwrite the second.
      if (count >= 2 && same_run(folded[count - 2], folded[count - 1]) &&
          same_run(folded[count - 1], event)) {
        // Within a run the count must strictly grow. Between files it may fall, since the
        // voice-activity model's event starts again from the nominal archive size.
        EXPECT_GT(event.downloaded, folded.back().downloaded);
        folded.back() = event;
      } else {
        folded.push_back(event);
      }
    }
    return folded;
  }

  // One byte per file is enough, because a model counts as present by its name and not by its size
  // or contents. Tests then remove the one file they want fetched.
  void place_all_models() {
    test::write_file(dir_ / kSegmentationModel, "s");
    test::write_file(dir_ / kEmbedding, "e");
    test::write_file(dir_ / kVad, "v");
  }

  const TempFolder temp_;
  // Not created here, so a download has to make the missing folders itself.
  const fs::path dir_ = temp_.path() / "home" / ".corvel-voice" / "models";
  // The two extra entries beside the model are there to show that unpacking leaves them out of the
  // models folder.
  const std::string archive_ = test::make_tar_bz2(
      {ArchiveEntry::file(kSegmentationModel, "segmentation"),
       ArchiveEntry::file("sherpa-onnx-pyannote-segmentation-3-0/README.md", "read me"),
       ArchiveEntry::file("sherpa-onnx-pyannote-segmentation-3-0/LICENSE", "licence")});
  // Far longer than the 1000 bytes at which some tests cut the transfer, so a cut file cannot pass
  // for a whole one.
  const std::string embedding_ = std::string(200'000, 'e');
  FakeReleaseFiles release_;
  shell::HeadlessShell shell_;
};

TEST_F(SpeakerModelsTest, AFullDownloadReportsEachModelAndUnpacksOnlyTheSegmentationModel) {
  ASSERT_TRUE(download().ok());

  // The nominal archive size counts as done, whatever the real archive's size.
  const std::uint64_t nominal = 6'958'444;
  // The small test archive ends its run at its real size, then the count jumps to the nominal
  // 6,958,444. The embedding adds its 200,000 bytes to that, giving 7,158,444. The voice-activity
  // model has a single event and no progress by chunk.
  EXPECT_THAT(
      milestones(),
      ElementsAre(Progress{"downloading", 0, "Segmentation Model"},
                  Progress{"downloading", archive_.size(), "Segmentation Model"},
                  Progress{"extracting", nominal, "Segmentation Model"},
                  Progress{"downloading", nominal, "Speaker Embedding Model"},
                  Progress{"downloading", nominal + embedding_.size(), "Speaker Embedding Model"},
                  Progress{"downloading", nominal, "Silero VAD Model"},
                  Progress{"completed", 35'239'582, ""}));
  const auto last = shell_.events(kDiarizationDownloadProgressEvent).back().payload;
  // Comparing the serialized text also fixes the order of the keys, percent as a decimal number
  // and error as an explicit null, which field-by-field checks would miss.
  EXPECT_EQ(last.dump(), R"({"downloadedBytes":35239582,"totalBytes":35239582,"percent":100.0,)"
                         R"("status":"completed","currentFile":"","error":null})");

  EXPECT_EQ(test::read_file(dir_ / kSegmentationModel), "segmentation");
  EXPECT_EQ(test::read_file(dir_ / kEmbedding), embedding_);
  EXPECT_EQ(test::read_file(dir_ / kVad), "silero");
  // Lists everything below the models folder, so a leftover archive, temporary file or unwanted
  // archive entry would show up as an extra name.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    names.push_back(fs::relative(entry.path(), dir_).string());
  }
  // Directory iteration has no defined order. After sorting, the folder comes just before the
  // model inside it, because its name is a prefix of that path.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(kEmbedding, "sherpa-onnx-pyannote-segmentation-3-0",
                                 kSegmentationModel, kVad));
  EXPECT_TRUE(check_diarization_models(dir_));
}

TEST_F(SpeakerModelsTest, TheFoldersADownloadCreatesAreTheUsersAlone) {
  // Under this mask a folder made with the usual mode 0777 would end up as 0755, so finding 0700
  // shows that the download sets the mode on purpose. The mask belongs to the whole process and is
  // restored before the assertion, which could leave the test early.
  const mode_t saved = ::umask(022);
  const auto downloaded = download();
  ::umask(saved);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  // Uses lstat so that a link would be judged itself and not its target. A failed call gives 0,
  // which can never equal 0700, and the mask keeps the set-id and sticky bits in the comparison.
  const auto mode_of = [](const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  for (const fs::path& folder : {dir_.parent_path(), dir_, dir_ / "sherpa-onnx-pyannote-segmentation-3-0"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST_F(SpeakerModelsTest, WithEveryModelPresentOnlyCompletionIsReported) {
  place_all_models();
  ASSERT_TRUE(download().ok());
  // Completion reports the full nominal total although nothing was transferred and the files on
  // disk are one byte each.
  EXPECT_THAT(events(), ElementsAre(Progress{"completed", 35'239'582, ""}));
  EXPECT_EQ(release_.requests(test::kSegmentationArchivePath), 0);
}

TEST_F(SpeakerModelsTest, AMissingVoiceActivityModelIsFetchedAlone) {
  place_all_models();
  fs::remove(dir_ / kVad);
  ASSERT_TRUE(download().ok());
  // The count starts at the nominal archive size even though no archive was fetched in this run.
  EXPECT_THAT(events(), ElementsAre(Progress{"downloading", 6'958'444, "Silero VAD Model"},
                                    Progress{"completed", 35'239'582, ""}));
  EXPECT_EQ(test::read_file(dir_ / kVad), "silero");
}

TEST_F(SpeakerModelsTest, AMissingEmbeddingFileFailsWithItsStatusAndKeepsTheSegmentationModel) {
  FakeReleaseFiles no_embedding;  // answers 404 for every path but the archive
  no_embedding.set_file(
      test::kSegmentationArchivePath,
      test::make_tar_bz2({ArchiveEntry::file(kSegmentationModel, "segmentation")}));

  const auto result = download_models(shell_, dir_, no_embedding.base_url());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "HTTP 404 Not Found");
  // The error event sets the count and percent back to zero, although the archive had already been
  // fetched and unpacked by then.
  EXPECT_EQ(shell_.events(kDiarizationDownloadProgressEvent).back().payload.dump(),
            R"({"downloadedBytes":0,"totalBytes":35239582,"percent":0.0,"status":"error",)"
            R"("currentFile":"","error":"HTTP 404 Not Found"})");
  // Models are finished one at a time, so a failure at the second does not undo the first.
  EXPECT_TRUE(get_segmentation_model_path(dir_));
  EXPECT_FALSE(get_embedding_model_path(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.tmp"));
}

// A release host that lies as broken proxies and cut connections do: each lie is an error, the
// file is left neither under its final name nor as its temporary file, and the next download
// against an honest host fetches it again, whole.
TEST_F(SpeakerModelsTest, AFileThatIsNotWholeIsAnErrorAndFetchedAgainNextTime) {
  using test::BodyDelivery;
  // Longer than the fixture's six-byte body, so that a cut after 10 bytes really loses something.
  const std::string vad(4096, 'v');
  const fs::path embedding_tmp = dir_ / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.tmp";
  // One way of delivering one file wrongly, with the error it must give. The matcher allows an
  // exact message where the text is fixed, and only its start and end where the middle may vary.
  struct Case {
    std::string name;
    const char* path;     // the file that lies
    std::string body;     // of that file
    BodyDelivery delivery;
    // How many bytes of the body are sent before the connection ends. When it equals the body's
    // size the file is complete, yet without a stated length it is still refused.
    std::size_t cut_at;
    ::testing::Matcher<std::string> error;
    fs::path final_name;
  };
  // With a stated length the error counts what arrived, as in 1000 of 200000 bytes. Without one,
  // whole and cut bodies give the same error, since the receiver cannot tell them apart.
  const std::vector<Case> cases = {
      {"embedding close-delimited and cut", test::kEmbeddingModelPath, embedding_,
       BodyDelivery::CloseDelimited, 1000,
       Eq("Download error: the response states no length, so a cut file could not be told"),
       dir_ / kEmbedding},
      {"whole embedding close-delimited", test::kEmbeddingModelPath, embedding_,
       BodyDelivery::CloseDelimited, embedding_.size(),
       Eq("Download error: the response states no length, so a cut file could not be told"),
       dir_ / kEmbedding},
      {"embedding cut short of its length", test::kEmbeddingModelPath, embedding_,
       BodyDelivery::Truncated, 1000,
       AllOf(StartsWith("Download error: "), EndsWith(" after 1000 of 200000 bytes")),
       dir_ / kEmbedding},
      {"voice activity close-delimited and cut", test::kVadModelPath, vad,
       BodyDelivery::CloseDelimited, 10,
       Eq("Download error: the response states no length, so a cut file could not be told"),
       dir_ / kVad},
      {"voice activity cut short of its length", test::kVadModelPath, vad, BodyDelivery::Truncated,
       10, AllOf(StartsWith("Download error: "), EndsWith(" after 10 of 4096 bytes")), dir_ / kVad},
      {"archive close-delimited", test::kSegmentationArchivePath, archive_,
       BodyDelivery::CloseDelimited, archive_.size(),
       Eq("Download error: the response states no length, so a cut file could not be told"),
       dir_ / kSegmentationModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with a successful download, and models still in place would be
    // skipped instead of fetched.
    fs::remove_all(dir_);
    // Must come before the next call: in the voice-activity cases that call registers the same
    // path again with the faulty delivery, and this order lets it win.
    release_.set_file(test::kVadModelPath, vad);
    release_.set_file(c.path, c.body, c.delivery, c.cut_at);

    const auto result = download();

    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), c.error);
    EXPECT_FALSE(fs::exists(c.final_name));
    EXPECT_FALSE(fs::exists(embedding_tmp));
    EXPECT_FALSE(fs::exists(dir_ / "silero_vad.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "seg_model.tar.bz2"));
    // A broken transfer is reported through the returned result and adds no error event, unlike a
    // 404 or a failed extraction. Events are not cleared between cases, but the earlier retry
    // ended in completed, so this one comes from the current attempt.
    EXPECT_EQ(shell_.events(kDiarizationDownloadProgressEvent).back().payload["status"],
              "downloading");

    release_.set_file(c.path, c.body);
    // Counted after the failed attempt, so one more request means the retry asked for the file
    // exactly once.
    const int requested = release_.requests(c.path);
    const auto again = download();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(release_.requests(c.path), requested + 1);
    EXPECT_EQ(test::read_file(dir_ / kEmbedding), embedding_);
    EXPECT_EQ(test::read_file(dir_ / kVad), vad);
    EXPECT_TRUE(check_diarization_models(dir_));
  }
}

TEST_F(SpeakerModelsTest, TheVoiceActivityModelOfTheRealTimeLoopMustBeWholeToo) {
  release_.set_file(test::kVadModelPath, std::string(4096, 'v'),
                    test::BodyDelivery::CloseDelimited, 10);
  const auto result = ensure_vad_model(dir_, release_.base_url());
  ASSERT_FALSE(result.ok());
  // This function puts its own words before the cause, where download_models starts with "Download
  // error: ".
  EXPECT_EQ(result.error(), "Failed to read VAD model response: the response states no length, "
                            "so a cut file could not be told");
  // is_empty throws for a missing path, so this also shows that the folder was created before the
  // transfer failed.
  EXPECT_TRUE(fs::is_empty(dir_));
  release_.set_file(test::kVadModelPath, "silero");
  ASSERT_TRUE(ensure_vad_model(dir_, release_.base_url()).ok());
  EXPECT_EQ(test::read_file(dir_ / kVad), "silero");
}

// Each file is held to a ceiling near its size: one announced far larger (as a host that would
// then trickle it for hours) is refused at once.
TEST_F(SpeakerModelsTest, AFileAnnouncedFarLargerThanItsModelIsRefusedAtOnce) {
  place_all_models();
  fs::remove(dir_ / kEmbedding);
  // Announces 67,108,864 bytes, nearly twice the nominal total of all the models, but sends only
  // 1000. The error names the size and not a cut transfer, so the refusal rests on the announced
  // length.
  release_.set_file(test::kEmbeddingModelPath, std::string(std::size_t{64} << 20, 'e'),
                    test::BodyDelivery::Truncated, 1000);

  const auto result = download();

  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Download error: the file is larger than "));
  EXPECT_FALSE(get_embedding_model_path(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.tmp"));
}

// A host that trickles a file slower than the pace's minimum ends the download by itself, with
// its error, and nothing of the file is kept. The limits here are a test's own, small ones.
TEST_F(SpeakerModelsTest, ATricklingHostEndsTheDownloadByItself) {
  using namespace std::chrono_literals;
  ReleaseFileLimits limits;
  // 1,048,576 bytes leaves ample room for the 200,000-byte body, so only the pace can end this
  // download.
  limits.embedding_bytes = 1 << 20;
  // The last value is the minimum in bytes a second, 65,536 here. At about 20 KiB a second the
  // body would need almost ten seconds to arrive.
  limits.pace = {5s, 5s, 300ms, 64 * 1024};  // the fake trickles about 20 KiB a second
  place_all_models();
  fs::remove(dir_ / kEmbedding);
  release_.set_file(test::kEmbeddingModelPath, embedding_, test::BodyDelivery::Trickled);

  const auto result = download_models(shell_, dir_, release_.base_url(), limits);

  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Download error: the file arrives slower than "));
  EXPECT_FALSE(get_embedding_model_path(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.tmp"));

  release_.set_file(test::kEmbeddingModelPath, embedding_);
  // The same limits accept the file once it comes at full speed, so the earlier failure was due to
  // the delivery alone.
  ASSERT_TRUE(download_models(shell_, dir_, release_.base_url(), limits).ok());
  EXPECT_EQ(test::read_file(dir_ / kEmbedding), embedding_);
}

// Builds an archive of one-byte files named 0 to count - 1. With 1001 entries it holds only 1001
// bytes, so the limit on entries is reached and the one on unpacked size is not.
std::string many_entries(int count) {
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(ArchiveEntry::file("sherpa-onnx-pyannote-segmentation-3-0/" + std::to_string(i), "x"));
  }
  return test::make_tar_bz2(entries);
}

TEST_F(SpeakerModelsTest, AnArchiveThatCannotBeUnpackedSafelyFailsAndLeavesNothingBehind) {
  // Stands beside the models folder as the target of the escaping paths and links. Its one file
  // must stay unchanged and alone.
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "secret", "keep");
  struct Case {
    std::string name;
    std::string archive;
    std::string error;  // the start of the message
  };
  // The size limit of 67,108,864 bytes is 64 MiB. The bomb unpacks to 1,073,741,824 bytes, and the
  // sparse entry declares 68,719,476,736 while storing 512, so holes count by their declared size.
  const std::vector<Case> cases = {
      {"no model file",
       test::make_tar_bz2({ArchiveEntry::file("sherpa-onnx-pyannote-segmentation-3-0/a.txt", "a")}),
       "Extraction succeeded but model file not found"},
      {"not an archive", "<html>rate limited</html>", "Extraction failed: "},
      {"parent escape",
       test::make_tar_bz2({ArchiveEntry::file("../escape.onnx", "x"),
                           ArchiveEntry::file(kSegmentationModel, "s")}),
       "Extraction failed: unsafe entry path: ../escape.onnx"},
      {"absolute path",
       test::make_tar_bz2({ArchiveEntry::file((outside / "absolute.onnx").string(), "x"),
                           ArchiveEntry::file(kSegmentationModel, "s")}),
       "Extraction failed: unsafe entry path: "},
      {"write through a link",
       test::make_tar_bz2(
           {ArchiveEntry::link("sherpa-onnx-pyannote-segmentation-3-0", outside.string()),
            ArchiveEntry::file(kSegmentationModel, "s")}),
       "Extraction failed: "},
      {"model file is a link",
       test::make_tar_bz2({ArchiveEntry::link(kSegmentationModel, (outside / "secret").string())}),
       "Extraction failed: unsupported entry type: "},
      // Kilobytes that unpack to a gigabyte, and an archive of countless small files.
      {"bomb", test::make_tar_bz2_bomb(kSegmentationModel, std::uint64_t{1} << 30),
       "Extraction failed: the archive unpacks to more than 67108864 bytes"},
      {"too many entries", many_entries(1001),
       "Extraction failed: the archive holds more than 1000 entries"},
      // A few hundred bytes holding a model file that declares 64 GiB, nearly all of it a hole.
      {"sparse entry",
       test::make_tar_bz2(
           {ArchiveEntry::sparse(kSegmentationModel, std::string(512, 's'),
                                 std::uint64_t{64} << 30)}),
       "Extraction failed: the archive unpacks to more than 67108864 bytes"},
  };
  for (const auto& [name, archive, error] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    // Without this, the checks on the last two events could be met by events of an earlier case.
    shell_.clear_records();
    release_.set_file(test::kSegmentationArchivePath, archive);

    const auto result = download();

    ASSERT_FALSE(result.ok());
    // Only the start is compared, since some messages continue with a path or with details from
    // the archive library.
    EXPECT_THAT(result.error(), StartsWith(error));
    const auto last = shell_.events(kDiarizationDownloadProgressEvent).back().payload;
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(last["error"], result.error());
    // The event before the error must be the extraction, which shows that the archive arrived and
    // the failure came from unpacking it.
    EXPECT_EQ(events()[events().size() - 2],
              (Progress{"extracting", 6'958'444, "Segmentation Model"}));
    EXPECT_FALSE(get_segmentation_model_path(dir_));
    EXPECT_FALSE(check_diarization_models(dir_));
    EXPECT_FALSE(fs::exists(dir_ / "seg_model.tar.bz2"));
    // The folder itself stays but must hold nothing: no archive, no staging folder, and neither of
    // the later models, because a failed extraction ends the download.
    EXPECT_TRUE(fs::is_empty(dir_)) << "staging or stray entries left";
    std::vector<fs::path> outside_entries(fs::directory_iterator(outside), {});
    EXPECT_THAT(outside_entries, ElementsAre(outside / "secret"));
    EXPECT_EQ(test::read_file(outside / "secret"), "keep");
  }
}

TEST_F(SpeakerModelsTest, LookupsSeeOnlyFinishedFiles) {
  // A temporary file from an interrupted download must not be taken for the model.
  test::write_file(dir_ / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.tmp", "half");
  EXPECT_FALSE(get_embedding_model_path(dir_));
  test::write_file(dir_ / kSegmentationModel, "s");
  test::write_file(dir_ / kEmbedding, "e");
  EXPECT_TRUE(check_diarization_models(dir_));  // the voice-activity model is not needed
  EXPECT_EQ(get_embedding_model_path(dir_), dir_ / kEmbedding);
}

TEST_F(SpeakerModelsTest, TheVoiceActivityModelIsFetchedOnceWhenMissing) {
  const auto first = ensure_vad_model(dir_, release_.base_url());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir_ / kVad);
  EXPECT_EQ(test::read_file(dir_ / kVad), "silero");
  // The file is already there, so this call succeeds without a second request.
  ASSERT_TRUE(ensure_vad_model(dir_, release_.base_url()).ok());
  EXPECT_EQ(release_.requests(test::kVadModelPath), 1);
  // ensure_vad_model is given no shell, so its download adds no progress events.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(SpeakerModelsTest, AVoiceActivityModelAnswered404IsNotWritten) {
  FakeReleaseFiles empty;
  const auto result = ensure_vad_model(dir_, empty.base_url());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "HTTP 404 downloading VAD model");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Calls the extractor without the download around it, so messages come without the "Extraction
// failed: " prefix.
TEST(SecureExtract, OnlyRegularFilesAndFoldersAreUnpacked) {
  test::TempFolder temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  const std::string model = "sherpa-onnx-pyannote-segmentation-3-0";
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
  };
  const std::vector<Case> cases = {
      {"absolute symbolic link", {ArchiveEntry::link(model + "/model.onnx", "/etc/passwd")}},
      {"relative symbolic link", {ArchiveEntry::link(model + "/model.onnx", "other.onnx")}},
      {"folder link named like the model's folder",
       {ArchiveEntry::link(model, outside.string()), ArchiveEntry::file(model + "/model.onnx", "s")}},
      {"FIFO", {ArchiveEntry::of_type(model + "/model.onnx", AE_IFIFO)}},
      {"character device", {ArchiveEntry::of_type(model + "/tty", AE_IFCHR)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied and made again for each case, so that leftovers of one cannot affect the next.
    const fs::path folder = temp.path() / "staging";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path archive = temp.path() / "model.tar.bz2";
    test::write_file(archive, test::make_tar_bz2(c.entries));
    const auto result = extract_tar_bz2_securely(archive, folder);
    ASSERT_FALSE(result.ok());
    // Creating a device node normally needs privileges, so its absence alone would prove little.
    // The message shows that the entry was refused for its type.
    EXPECT_THAT(result.error(), StartsWith("unsupported entry type: ")) << result.error();
    // Ordinary files and folders may remain after a failure at this level, so only links, pipes
    // and character devices are looked for. The iterator does not descend into linked folders.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      EXPECT_FALSE(entry.is_symlink() || entry.is_fifo() || entry.is_character_file()) << entry.path();
    }
    // In the folder link case, a model written through the link would land here.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST(SecureExtract, ADestinationUnderALinkedFolderIsUnpacked) {
  test::TempFolder temp;
  fs::create_directories(temp.path() / "real" / "models");
  // A link in the destination's own path is followed, while a link that comes from the archive is
  // refused.
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
  const fs::path archive = temp.path() / "model.tar.bz2";
  test::write_file(archive, test::make_tar_bz2({ArchiveEntry::of_type("m", AE_IFDIR),
                                                ArchiveEntry::file("m/model.onnx", "s")}));
  const auto result = extract_tar_bz2_securely(archive, temp.path() / "linked" / "models");
  ASSERT_TRUE(result.ok()) << result.error();
  // Read through the real path, to show that the file went to the folder behind the link.
  EXPECT_EQ(test::read_file(temp.path() / "real" / "models" / "m" / "model.onnx"), "s");
}

}  // namespace
}  // namespace corvel::diarization
