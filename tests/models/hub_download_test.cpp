/*
 * Runs whole model downloads against a fake hub and checks the result, the progress events, the
 * files left in a temporary cache and the requests the hub received. The fixture holds the cache
 * path, the hub, the recording shell, the set of running ids and the cancel registry, and
 * context() bundles them, so two calls in one test meet through the same state and one can be
 * refused, wait or be cancelled. Tests that act during a transfer run it on a second thread and
 * wait for an event or for the hub's silence, or hook the emitting thread. A held delivery stops
 * at its cut until release_held().
 */
#include "models/hub_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "models/download_cancels.h"
#include "support/temp_folder.h"
#include "shell/headless_shell.h"
#include "support/fake_model_hub.h"

namespace corvel::models {
namespace {

namespace fs = std::filesystem;
using test::FakeModelHub;
using test::TempFolder;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Ge;
using ::testing::Lt;
using ::testing::StartsWith;

// Progress within a file is reported each time its received bytes cross a multiple of this, so the
// file sizes below are chosen in MiB to make the number of events predictable.
constexpr std::uint64_t kMiB = 1'048'576;
constexpr const char* kWhisperBase = "whisper-base";
// Must match the repository that the catalog gives for whisper-base: download_model receives only
// the id, and the hub answers for the repositories added under their exact names.
constexpr const char* kWhisperRepo = "mlx-community/whisper-base-asr-fp16";
// Bounds the wait for one event, not a whole download: wait_for_bytes starts it anew for each
// event. The loop that repeats a cancel uses it as a total instead.
constexpr auto kEventLimit = std::chrono::seconds(30);
// The fake hub sends 64 KiB pieces; the client never hands over more at once.
constexpr std::uint64_t kLargestChunk = 64 * 1024;

// Files of one test get different fill letters, so content written to the wrong file shows up even
// where the lengths agree.
std::string bytes(std::size_t count, char fill = 'w') { return std::string(count, fill); }

// One "download-progress" event reduced to what the tests compare.
struct Progress {
  std::string model_id;
  std::string status;
  std::uint64_t downloaded;
  std::uint64_t total;
  // Compares the four fields together, so a single EXPECT_EQ checks the model, the status and both
  // counts.
  bool operator==(const Progress&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// mismatch would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const Progress& progress) {
  return out << progress.model_id << " " << progress.status << " " << progress.downloaded << "/"
             << progress.total;
}

// Drops "percent" and "error" from the payload. Checks on those two have to read the recorded
// payload itself.
Progress progress_of(const Json& payload) {
  return {payload["modelId"], payload["status"], payload["downloadedBytes"], payload["totalBytes"]};
}

// Records events like the headless shell and hands each "download-progress" payload to a test's
// hook on the emitting thread, so a test can act at an exact point of a download.
class HookedShell : public shell::HeadlessShell {
 public:
  // Empty by default, which leaves a shell that only records. It is read without a lock on the
  // emitting thread, so set or clear it only while no download is running.
  std::function<void(const Json& payload)> on_progress;

 protected:
  // Records first and calls the hook second, so a hook that reads events() already finds the event
  // that triggered it. The download goes on only after the hook has returned.
  void emit_impl(std::string_view event, const Json& payload) override {
    shell::HeadlessShell::emit_impl(event, payload);
    if (on_progress && event == kDownloadProgressEvent) on_progress(payload);
  }
};

// GoogleTest builds a new fixture for each test, so nothing carries over between tests. Loops over
// cases inside one test share it and have to reset the cache, and the recorded events where they
// compare them.
class HubDownloadTest : public ::testing::Test {
 protected:
  // Contexts made here share one running set and one cancel registry through the shared pointers.
  // An empty `timing` keeps the default time limits.
  HubDownloadContext context(TransferTiming timing = {}) {
    return {shell_, cache_, hub_.base_url(), active_, cancels_, timing};
  }

  // Cancels and also deletes the model's folder. It succeeds when no download of the model is
  // running, so a test may call it at any point.
  Result<void> cancel(const std::string& id) {
    return cancel_and_delete(*cancels_, cache_, id);
  }

  std::vector<Progress> events() const {
    std::vector<Progress> seen;
    for (const auto& event : shell_.events(kDownloadProgressEvent)) {
      seen.push_back(progress_of(event.payload));
    }
    return seen;
  }

  // Waits for a "downloading" event that reports at least `at_least` bytes.
  void wait_for_bytes(std::uint64_t at_least) {
    // Events below the threshold are passed over. Waiting for 1 MiB behind a two-byte config, for
    // example, skips the events that report 0 and 2 bytes.
    while (auto event = shell_.wait_for_event(kDownloadProgressEvent, kEventLimit)) {
      if (event->payload["downloadedBytes"].get<std::uint64_t>() >= at_least) return;
    }
    // FAIL() returns from this helper only: the calling test goes on, with the failure recorded.
    FAIL() << "no progress reached " << at_least << " bytes";
  }

  fs::path folder(const std::string& id) const { return cache_ / id; }

  const TempFolder temp_;
  // Built from temp_, so it has to stay declared after it. The path is only named here and not
  // created, which lets a test see whether a download made the folder.
  const fs::path cache_ = temp_.path() / "models";
  FakeModelHub hub_;
  HookedShell shell_;
  // Holds a model's id while its download runs. The tests expect it to be empty again after
  // success, failure and cancel alike.
  SharedIdSet active_ = std::make_shared<runtime::Guarded<IdSet>>();
  // The same registry goes to download_model and to cancel(), which is how a cancel from the
  // test's thread reaches a download on another one.
  std::shared_ptr<DownloadCancels> cancels_ = std::make_shared<DownloadCancels>();
};

TEST_F(HubDownloadTest, ADownloadReportsItsProgressInTheDocumentedOrder) {
  const std::string config = bytes(100, 'c');
  const std::string weights = bytes(3 * kMiB, 'm');
  // One and a half MiB crosses a single MiB boundary and ends between two, so it must give one
  // event and a silent end.
  const std::string tokenizer = bytes(kMiB + kMiB / 2, 't');
  const auto unsized_tokenizer =
      FakeModelHub::unsized("tokenizer.json", tokenizer, FakeModelHub::Delivery::Chunked);
  auto folder_entry = FakeModelHub::unsized("nested", "");
  folder_entry.type = "directory";
  // The kept files are fetched in the order of the listing, which the event indexes below depend
  // on: config, weights, tokenizer. The entries that must be left out stand between them.
  hub_.add_repo(
      kWhisperRepo,
      {FakeModelHub::sized("README.md", "readme"), FakeModelHub::sized(".gitattributes", "*"),
       FakeModelHub::sized("config.json", config), folder_entry,
       FakeModelHub::sized("model.safetensors", weights), unsized_tokenizer});

  const auto result = download_model(context(), kWhisperBase);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, folder(kWhisperBase).string());
  const std::uint64_t total = 100 + 3 * kMiB;  // the tokenizer has no listed size
  const auto seen = events();
  // One event for the listing, one for the start, one for the config, three for the weights, one
  // for the tokenizer and one for completion: 1 + 1 + 1 + 3 + 1 + 1 = 8.
  ASSERT_EQ(seen.size(), 8u);
  // Until the listing has arrived the total is the catalog's size. From the next event on it is
  // the sum of the listed sizes of the kept files, 100 + 3145728 = 3145828, without the README and
  // .gitattributes.
  EXPECT_EQ(seen[0], (Progress{kWhisperBase, "fetching_file_list", 0, 290'000'000}));
  EXPECT_EQ(seen[1], (Progress{kWhisperBase, "downloading", 0, total}));
  EXPECT_EQ(seen[2], (Progress{kWhisperBase, "downloading", 100, total}));  // the config's end
  // The weights: one event after the chunk that crosses each MiB, the third being the end.
  for (const std::uint64_t mebibytes : {1u, 2u}) {
    // Taking off the config's 100 bytes leaves the progress within the weights. The chunk before
    // ended below the boundary, so the overshoot is less than one chunk: the first value lies from
    // 1048576 to 1048576 + 65535.
    EXPECT_THAT(seen[2 + mebibytes].downloaded - 100,
                AllOf(Ge(mebibytes * kMiB), Lt(mebibytes * kMiB + kLargestChunk)));
  }
  EXPECT_EQ(seen[5], (Progress{kWhisperBase, "downloading", total, total}));
  // The tokenizer, of unknown length: at 1 MiB, and nothing at its end.
  EXPECT_THAT(seen[6].downloaded - total, AllOf(Ge(kMiB), Lt(kMiB + kLargestChunk)));
  // Completion reports the total for both counts, although the unsized tokenizer brought 1.5 MiB
  // more than that.
  EXPECT_EQ(seen[7], (Progress{kWhisperBase, "completed", total, total}));
  for (const Progress& event : seen) EXPECT_EQ(event.model_id, kWhisperBase);

  const auto payloads = shell_.events(kDownloadProgressEvent);
  // Comparing the text also fixes the order of the keys and the way numbers are printed. The
  // percentage is 100 / 3145828 * 100, about 0.0031788.
  EXPECT_EQ(payloads[2].payload.dump(),
            R"({"modelId":"whisper-base","downloadedBytes":100,"totalBytes":3145828,)"
            R"("percent":0.0031788135,"status":"downloading","error":null})");
  // More bytes than listed: the percentage goes past 100 and is not clamped.
  EXPECT_GT(payloads[6].payload["percent"].get<double>(), 100.0);
  EXPECT_EQ(payloads[7].payload["percent"].get<double>(), 100.0);

  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "tokenizer.json"), tokenizer);
  // Looking at the hub's counter shows that the left-out entries were not even asked for, which
  // their absence from the folder alone would not prove.
  EXPECT_EQ(hub_.requests(kWhisperRepo, "README.md"), 0);
  EXPECT_EQ(hub_.requests(kWhisperRepo, ".gitattributes"), 0);
  EXPECT_EQ(hub_.requests(kWhisperRepo, "nested"), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder(kWhisperBase))) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no fixed order. The exact list also shows that no partial file or
  // in-progress marker stays behind.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".download_complete", "config.json", "model.safetensors",
                                 "tokenizer.json"));
  EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
  EXPECT_TRUE(active_->get().empty());
}

TEST_F(HubDownloadTest, CompleteFilesAreSkippedAndShortOnesFetchedAgain) {
  const std::string weights = bytes(2 * kMiB, 'm');
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized("config.json", "{\"a\":1}"),
                               FakeModelHub::sized("model.safetensors", weights)});
  // Only the length decides whether a file on disk is kept: these seven bytes differ from the
  // hub's seven, yet they survive. The weights, five bytes instead of 2 MiB, are fetched again.
  test::write_file(folder(kWhisperBase) / "config.json", "{\"b\":2}");  // right length
  test::write_file(folder(kWhisperBase) / "model.safetensors", "short");

  ASSERT_TRUE(download_model(context(), kWhisperBase).ok());
  EXPECT_EQ(hub_.requests(kWhisperRepo, "config.json"), 0);
  EXPECT_EQ(hub_.requests(kWhisperRepo, "model.safetensors"), 1);
  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "config.json"), "{\"b\":2}");
  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
  const std::uint64_t total = 7 + 2 * kMiB;
  // The skipped config counts as done from the weights' first event on.
  const auto seen = events();
  // Listing, start, the weights at 1 MiB, the weights at their end, and completion. The skipped
  // config adds its seven bytes to the count but has no event of its own.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_THAT(seen[2].downloaded, AllOf(Ge(7 + kMiB), Lt(7 + kMiB + kLargestChunk)));
  EXPECT_EQ(seen[3], (Progress{kWhisperBase, "downloading", total, total}));

  // Everything on disk now: nothing is fetched and only the three framing events come.
  shell_.clear_records();
  ASSERT_TRUE(download_model(context(), kWhisperBase).ok());
  // The hub counts over its whole life, so a value still at 1 means that the second run made no
  // new request.
  EXPECT_EQ(hub_.requests(kWhisperRepo, "model.safetensors"), 1);
  EXPECT_THAT(events(), ElementsAre(Progress{kWhisperBase, "fetching_file_list", 0, 290'000'000},
                                    Progress{kWhisperBase, "downloading", 0, total},
                                    Progress{kWhisperBase, "completed", total, total}));
}

// The cache, each model's folder and the folders inside it are the user's alone, also when an
// earlier run left them readable by others.
TEST_F(HubDownloadTest, TheModelFoldersAreTheUsersAlone) {
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized("config.json", "{}"),
                               FakeModelHub::sized("sub/weights.bin", "w"),
                               FakeModelHub::sized("model.safetensors", "m")});
  // lstat reports a link itself and not its target. The mask 07777 keeps the setuid, setgid and
  // sticky bits, so they must be clear as well. A missing path gives 0, which fails the comparison
  // with 0700.
  const auto mode_of = [](const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  const std::vector<fs::path> folders{cache_, folder(kWhisperBase), folder(kWhisperBase) / "sub"};
  for (const bool left_open : {false, true}) {
    SCOPED_TRACE(left_open ? "folders left at 0755" : "fresh cache");
    fs::remove_all(cache_);
    if (left_open) {
      for (const auto& made : folders) {
        fs::create_directories(made);
        // Set explicitly, because the mode given by create_directories depends on the umask of
        // whoever runs the test.
        fs::permissions(made, static_cast<fs::perms>(0755));
      }
    }
    // Under 022 a folder made with the usual 0777 ends up as 0755, so the test passes only if the
    // download narrows the mode itself. An inherited 077 would give 0700 anyway and hide a
    // regression. The umask belongs to the whole process and is restored before the ASSERT, which
    // may return early.
    const mode_t saved = ::umask(022);
    const auto downloaded = download_model(context(), kWhisperBase);
    ::umask(saved);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    for (const auto& made : folders) EXPECT_EQ(mode_of(made), 0700u) << made;
  }
}

TEST_F(HubDownloadTest, AListingWithoutSizesCountsTheCatalogSize) {
  // With no size listed at all, the total stays at the catalog's figure. A single unsized file
  // among sized ones, like the tokenizer in the first test, just adds nothing to the sum.
  hub_.add_repo(kWhisperRepo, {FakeModelHub::unsized("config.json", "{}")});
  ASSERT_TRUE(download_model(context(), kWhisperBase).ok());
  EXPECT_EQ(events()[1], (Progress{kWhisperBase, "downloading", 0, 290'000'000}));
}

TEST_F(HubDownloadTest, AListingThatKeepsNothingStillCompletesTheModel) {
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized(".gitattributes", "*"),
                               FakeModelHub::sized("README.md", "# model")});
  ASSERT_TRUE(download_model(context(), kWhisperBase).ok());
  // Both listed files are filtered out, so no transfer creates the model's folder; the marker
  // still has to be written into it.
  EXPECT_TRUE(fs::exists(folder(kWhisperBase) / ".download_complete"));
  EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
}

TEST_F(HubDownloadTest, AnErrorObjectAsListingFailsToParse) {
  // The caller sees a parse error and not the 401, because the body is an object where the listing
  // has to be an array.
  hub_.set_listing_body(kWhisperRepo, R"({"error":"Invalid credentials in Authorization header"})",
                        401);
  const auto result = download_model(context(), kWhisperBase);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Failed to parse file list: "));
  // The failure comes before the first "downloading" event, and it is reported through the
  // returned error alone, with no event of its own.
  EXPECT_THAT(events(), ElementsAre(Progress{kWhisperBase, "fetching_file_list", 0, 290'000'000}));
  EXPECT_FALSE(is_model_partial(cache_, kWhisperBase));
}

TEST_F(HubDownloadTest, AnUnknownIdFailsAndCreatesNothing) {
  // The last two would lead out of the cache if they were joined to its path. An id that is not in
  // the catalog is refused before the first event and before a folder is made.
  for (const std::string id : {"nope", "..", "../whisper-base"}) {
    const auto result = download_model(context(), id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Model not found: " + id);
  }
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_TRUE(events().empty());
}

// A file is whole only with every byte its response states and its listing gives: a cut one is
// an error, never stands under its final name, leaves the model not downloaded, and the next
// download fetches it again.
TEST_F(HubDownloadTest, EachWayAFileArrivesEndsAsDocumented) {
  using Delivery = FakeModelHub::Delivery;
  struct Case {
    std::string name;
    Delivery weights;
    Delivery tokenizer;
    std::optional<::testing::Matcher<std::string>> error;  // none: success
  };
  // The wording between the start and the byte counts is left open, since here the transfer itself
  // breaks off. The cases with an exact message end in an orderly way and are caught by comparing
  // with the listed size.
  const auto cut = [](const std::string& start) {
    return ::testing::Matcher<std::string>(
        AllOf(StartsWith(start), EndsWith(" after 524288 of 1048576 bytes")));
  };
  // A failing case spoils exactly one of the two files. Spoiling the tokenizer checks that a
  // folder already holding a whole config and whole weights is still not taken for a finished
  // model.
  const std::vector<Case> cases = {
      {"weights behind a redirect", Delivery::Redirect, Delivery::WithLength, std::nullopt},
      {"missing weights", Delivery::NotFound, Delivery::WithLength,
       Eq("Failed to download model.safetensors: HTTP 404 Not Found")},
      {"weights cut short", Delivery::Truncated, Delivery::WithLength, cut("Download error: ")},
      {"tokenizer cut short after complete weights", Delivery::WithLength, Delivery::Truncated,
       cut("Download error: ")},
      {"weights close-delimited and cut", Delivery::CloseDelimited, Delivery::WithLength,
       Eq("Download error: the file ended after 524288 of 1048576 bytes")},
      {"weights announced shorter than listed", Delivery::ShortLength, Delivery::WithLength,
       Eq("Download error: the file ended after 524288 of 1048576 bytes")},
      {"tokenizer close-delimited and cut", Delivery::WithLength, Delivery::CloseDelimited,
       Eq("Download error: the file ended after 524288 of 1048576 bytes")},
  };
  const std::string weights = bytes(kMiB, 'm');
  const std::string tokenizer = bytes(kMiB, 't');
  const std::vector<FakeModelHub::File> honest = {FakeModelHub::sized("config.json", "{}"),
                                                  FakeModelHub::sized("model.safetensors", weights),
                                                  FakeModelHub::sized("tokenizer.json", tokenizer)};
  for (const auto& [name, weights_delivery, tokenizer_delivery, error] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(cache_);
    auto weights_file = FakeModelHub::sized("model.safetensors", weights, weights_delivery);
    // Half of 1048576 is the 524288 in the expected messages. Deliveries that send the whole file
    // ignore the cut, as the redirect case shows by succeeding.
    weights_file.cut_at = kMiB / 2;
    // Listed after the weights: once it fails, config and weights are complete on disk.
    auto tokenizer_file = FakeModelHub::sized("tokenizer.json", tokenizer, tokenizer_delivery);
    tokenizer_file.cut_at = kMiB / 2;
    hub_.add_repo(kWhisperRepo,
                  {FakeModelHub::sized("config.json", "{}"), weights_file, tokenizer_file});

    const auto result = download_model(context(), kWhisperBase);

    if (!error) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
      EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), *error);
    // In the tokenizer cases config.json and model.safetensors are whole, and those two alone
    // would count as a downloaded model. The interrupted download has to leave the folder
    // recognisable as unfinished.
    EXPECT_FALSE(is_model_downloaded(cache_, kWhisperBase));
    EXPECT_FALSE(get_model_path(cache_, kWhisperBase));
    EXPECT_TRUE(is_model_partial(cache_, kWhisperBase));
    EXPECT_FALSE(fs::exists(folder(kWhisperBase) / ".download_complete"));
    // A short file never stands under the name a complete one would have.
    const bool tokenizer_failed = tokenizer_delivery != Delivery::WithLength;
    // In a failing case one delivery differs from WithLength, so testing the tokenizer's is enough
    // to name the file that failed.
    const std::string failed_file = tokenizer_failed ? "tokenizer.json" : "model.safetensors";
    EXPECT_FALSE(fs::exists(folder(kWhisperBase) / failed_file));
    EXPECT_TRUE(active_->get().empty());

    // Against an honest hub the next download fetches the failed file again and completes.
    hub_.add_repo(kWhisperRepo, honest);
    // The hub lives across the cases and its counters keep growing, so the retry is measured
    // against the count just before it.
    const int requested = hub_.requests(kWhisperRepo, failed_file);
    const auto again = download_model(context(), kWhisperBase);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(hub_.requests(kWhisperRepo, failed_file), requested + 1);
    EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
    EXPECT_EQ(test::read_file(folder(kWhisperBase) / "tokenizer.json"), tokenizer);
    EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
  }
}

TEST_F(HubDownloadTest, CancellingMidFileRemovesTheFolderAndALaterDownloadRunsNormally) {
  const std::string weights = bytes(3 * kMiB, 'm');
  auto held = FakeModelHub::sized("model.safetensors", weights, FakeModelHub::Delivery::Held);
  // Just enough bytes go out for the 1 MiB event, then the hub stops. The cancel therefore lands
  // while two thirds of the file are still missing.
  held.cut_at = kMiB;
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized("config.json", "{}"), held});

  // download_model blocks until it ends, so it needs its own thread. Without launch::async the
  // call could be deferred until get(), and the wait below would time out.
  auto running =
      std::async(std::launch::async, [this] { return download_model(context(), kWhisperBase); });
  wait_for_bytes(kMiB);
  EXPECT_TRUE(active_->get().contains(kWhisperBase));
  // While it arrives, the file has only its partial name.
  EXPECT_TRUE(fs::exists(folder(kWhisperBase) / "model.safetensors.part"));
  EXPECT_FALSE(fs::exists(folder(kWhisperBase) / "model.safetensors"));
  EXPECT_TRUE(cancel(kWhisperBase).ok());
  // Releasing before the cancel could let the remaining 2 MiB arrive first and complete the model.
  hub_.release_held();
  const auto result = running.get();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download cancelled");
  // Checked after get(), when the download has ended and can no longer write into the folder.
  EXPECT_FALSE(fs::exists(folder(kWhisperBase)));
  const auto seen = events();
  // The cancelled event sets the received bytes back to 0 but keeps the total from the listing,
  // two bytes of config and 3 MiB of weights.
  EXPECT_EQ(seen.back(), (Progress{kWhisperBase, "cancelled", 0, 2 + 3 * kMiB}));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Progress& event) { return event.status == "cancelled"; }),
            1);

  // The repository needs no new setup: once released, the held file is delivered whole. The
  // earlier cancel must not reach this call.
  const auto again = download_model(context(), kWhisperBase);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
}

TEST_F(HubDownloadTest, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  const std::string weights = bytes(2 * kMiB, 'm');
  auto held = FakeModelHub::sized("model.safetensors", weights, FakeModelHub::Delivery::Held);
  held.cut_at = kMiB;
  hub_.add_repo(kWhisperRepo, {held});

  auto first =
      std::async(std::launch::async, [this] { return download_model(context(), kWhisperBase); });
  wait_for_bytes(kMiB);
  // Runs on the test's own thread and has to return at once. If it waited for the first download
  // the test would stall, because the hub is released only afterwards.
  const auto second = download_model(context(), kWhisperBase);
  // Released ahead of the first ASSERT. An early return destroys `first`, whose destructor waits
  // for its thread, and that download would still be held by the hub.
  hub_.release_held();

  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Download already in progress: whisper-base");
  ASSERT_TRUE(first.get().ok());
  // One request in total shows that the refused call fetched nothing and left the running transfer
  // alone.
  EXPECT_EQ(hub_.requests(kWhisperRepo, "model.safetensors"), 1);
  EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
  EXPECT_TRUE(active_->get().empty());
}

// A hub that sends the head and a few KB and then nothing, as a connection that went silent.
constexpr std::size_t kBeforeSilence = 16 * 1024;

// The 16 KiB sent are far below the first MiB, so the file gives no progress event before the
// silence. Tests therefore wait for the silence itself, not for an event.
FakeModelHub::File goes_silent(const std::string& path, const std::string& body) {
  auto file = FakeModelHub::sized(path, body, FakeModelHub::Delivery::Held);
  file.cut_at = kBeforeSilence;
  return file;
}

TEST_F(HubDownloadTest, AHubThatGoesSilentEndsTheDownloadAtTheReadTimeoutAndItCanBeRetried) {
  struct Case {
    std::string name;
    bool silent_listing;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"silent listing", true, "Failed to fetch file list: "},
      {"silent file", false, "Download error: "},
  };
  const std::string weights = bytes(kMiB, 'm');
  for (const auto& [name, silent_listing, error] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(cache_);
    // A hub of its own for each case, since held responses and the record of the silence must not
    // carry over to the next one.
    FakeModelHub hub;
    hub.add_repo(kWhisperRepo, {FakeModelHub::sized("config.json", "{}"),
                                goes_silent("model.safetensors", weights)});
    if (silent_listing) hub.hold_listing(kWhisperRepo, 16);
    // One second keeps the test short; the other limits keep their defaults. The same context
    // serves the retry, which has to succeed under the short limit too.
    HubDownloadContext shortened{shell_, cache_, hub.base_url(), active_, cancels_,
                                 {.read_timeout = std::chrono::seconds(1)}};

    const auto result = download_model(shortened, kWhisperBase);

    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(error));
    // The client gave up; the hub never spoke again.
    EXPECT_FALSE(hub.silence_ended());
    EXPECT_TRUE(active_->get().empty());
    EXPECT_FALSE(is_model_downloaded(cache_, kWhisperBase));

    hub.release_held();
    const auto again = download_model(shortened, kWhisperBase);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
  }
}

TEST_F(HubDownloadTest, ACancelDuringTheSilenceEndsTheDownloadAndTheModelDownloadsAgainAtOnce) {
  const std::string weights = bytes(kMiB, 'm');
  for (const bool silent_listing : {true, false}) {
    SCOPED_TRACE(silent_listing ? "silent listing" : "silent file");
    fs::remove_all(cache_);
    FakeModelHub hub;
    hub.add_repo(kWhisperRepo, {goes_silent("model.safetensors", weights)});
    if (silent_listing) hub.hold_listing(kWhisperRepo, 16);
    // Uses the default time limits, so that the end of the download comes from the cancel and not
    // from a shortened timeout.
    HubDownloadContext to_hub{shell_, cache_, hub.base_url(), active_, cancels_};

    // Declared after the hub and the context that it captures by reference. On an early return it
    // is destroyed first and waits for its thread while both still exist.
    auto silent =
        std::async(std::launch::async, [&] { return download_model(to_hub, kWhisperBase); });
    // Makes sure that the cancel meets a download that is blocked waiting for bytes, and not one
    // that has yet to connect.
    hub.wait_until_silent();
    // Changes what later requests receive, while the connection already held stays silent. The
    // second download can then finish without release_held().
    hub.add_repo(kWhisperRepo, {FakeModelHub::sized("model.safetensors", weights)});
    hub.set_listing_body(kWhisperRepo, R"([{"type":"file","path":"model.safetensors"}])", 200);
    ASSERT_TRUE(cancel(kWhisperBase).ok());

    // Asked for while the cancelled one may still be ending: it waits for it, then runs.
    const auto again = download_model(to_hub, kWhisperBase);

    // The first call must still report its own cancel, although the second has completed the same
    // model by now.
    const auto cancelled = silent.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "Download cancelled");
    // It ended while the hub still held its connection silent.
    EXPECT_FALSE(hub.silence_ended());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(test::read_file(folder(kWhisperBase) / "model.safetensors"), weights);
    EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
    EXPECT_TRUE(active_->get().empty());
  }
}

// A download asked for while a cancelled one of the same model is still ending waits for it; a
// cancel during that wait stops the waiting one too, before it fetches anything.
TEST_F(HubDownloadTest, ACancelDuringTheWaitBehindACancelledDownloadStopsTheWaitingOne) {
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized("model.safetensors", bytes(kMiB))});
  // Stands for a cancelled download that has not ended yet.
  const auto ending = cancels_->enter(kWhisperBase);
  // Marks the entry made above as cancelled. That is what makes the next download wait; behind a
  // running one that is not cancelled it would be refused.
  ASSERT_TRUE(cancel(kWhisperBase).ok());

  auto waiting =
      std::async(std::launch::async, [this] { return download_model(context(), kWhisperBase); });
  // Cancels again until the cancel reaches the waiting download as well.
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  // cancel() returns how many downloads it reached: 1 while only the entry made above exists, 2
  // once the waiting download has registered. Polling avoids guessing how long the thread needs to
  // start.
  while (cancels_->cancel(kWhisperBase) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Ends the entry and lets the waiting download go on. Doing this before the cancel has reached
  // that download would allow it to run to completion.
  cancels_->leave(kWhisperBase, ending);
  const auto result = waiting.get();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download cancelled");
  EXPECT_EQ(hub_.requests(kWhisperRepo, "model.safetensors"), 0);
  EXPECT_FALSE(fs::exists(folder(kWhisperBase)));
  // The single event shows that not even the listing was requested, and for the same reason the
  // total is still the catalog's size.
  EXPECT_THAT(events(), ElementsAre(Progress{kWhisperBase, "cancelled", 0, 290'000'000}));
  EXPECT_TRUE(active_->get().empty());
  // A later download is a new one, and runs.
  ASSERT_TRUE(download_model(context(), kWhisperBase).ok());
  EXPECT_TRUE(is_model_downloaded(cache_, kWhisperBase));
}

// A cancel that lands after the last byte has arrived but before the completion marker is a
// cancel: the folder is gone and nothing says "completed".
TEST_F(HubDownloadTest, ACancelAfterTheLastByteLeavesTheModelNotDownloaded) {
  struct Case {
    std::string name;
    FakeModelHub::File file;
    bool at_first_downloading;  // else at the event of the file's end
  };
  // The first case cancels when received and total are both 1048576. In the second the README is
  // filtered out, so the only chance is the event that opens the download.
  const std::vector<Case> cases = {
      {"at the last file's last chunk", FakeModelHub::sized("model.safetensors", bytes(kMiB)),
       false},
      {"with nothing to fetch", FakeModelHub::sized("README.md", "# model"), true},
  };
  for (const auto& [name, file, at_first_downloading] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(cache_);
    shell_.clear_records();
    hub_.add_repo(kWhisperRepo, {file});
    // The cancel runs on the download's own thread, inside the emit, and so falls before the
    // completion marker is written. It must not wait for that download to end, or the two would
    // block each other.
    shell_.on_progress = [&, this](const Json& payload) {
      // The status test also keeps a "cancelled" event from setting off a second cancel.
      if (payload["status"] != "downloading" ||
          (!at_first_downloading && payload["downloadedBytes"] != payload["totalBytes"])) {
        return;
      }
      (void)cancel(kWhisperBase);
    };

    const auto result = download_model(context(), kWhisperBase);
    // Cleared because the lambda refers to variables of this loop pass, which are gone when a
    // later event could call it.
    shell_.on_progress = nullptr;

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Download cancelled");
    EXPECT_FALSE(fs::exists(folder(kWhisperBase)));
    const auto seen = events();
    EXPECT_EQ(seen.back().status, "cancelled");
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(),
                             [](const Progress& event) { return event.status == "completed"; }));
  }
}

TEST_F(HubDownloadTest, TheQwenSpeechModelBringsTheAlignerWhenItIsMissing) {
  const ModelInfo aligner = get_aligner_model();
  hub_.add_repo("mlx-community/Qwen3-ASR-1.7B-bf16", {FakeModelHub::sized("config.json", "{}")});
  hub_.add_repo(aligner.hf_repo, {FakeModelHub::sized("config.json", "{}")});
  for (const bool aligner_present : {false, true}) {
    SCOPED_TRACE(aligner_present);
    fs::remove_all(cache_);
    shell_.clear_records();
    // The marker alone makes the aligner count as downloaded, with no model files beside it.
    if (aligner_present) test::write_file(folder(aligner.id) / ".download_complete");

    const auto result = download_model_with_aligner(context(), "qwen3-asr-1.7b");

    ASSERT_TRUE(result.ok()) << result.error();
    // The path returned is that of the requested model, also in the pass where the aligner was
    // downloaded after it.
    EXPECT_EQ(*result, folder("qwen3-asr-1.7b").string());
    std::vector<std::string> completed;
    for (const auto& event : events()) {
      if (event.status == "completed") completed.push_back(event.model_id);
    }
    if (aligner_present) {
      EXPECT_THAT(completed, ElementsAre("qwen3-asr-1.7b"));
    } else {
      // ElementsAre checks the order too: the requested model completes first, and the aligner
      // follows.
      EXPECT_THAT(completed, ElementsAre("qwen3-asr-1.7b", aligner.id));
    }
    EXPECT_TRUE(is_model_downloaded(cache_, aligner.id));
  }
}

TEST_F(HubDownloadTest, OtherModelsNeverBringTheAligner) {
  hub_.add_repo(kWhisperRepo, {FakeModelHub::sized("config.json", "{}")});
  // The aligner is missing here as well, so it is the requested id that decides against fetching
  // it.
  ASSERT_TRUE(download_model_with_aligner(context(), kWhisperBase).ok());
  EXPECT_FALSE(fs::exists(folder(get_aligner_model().id)));
}

TEST_F(HubDownloadTest, TheAlignerDownloadRunsEvenWhenComplete) {
  const ModelInfo aligner = get_aligner_model();
  hub_.add_repo(aligner.hf_repo, {FakeModelHub::sized("config.json", "{}")});
  ASSERT_TRUE(cancel(aligner.id).ok());  // a cancel from before does not stop it
  // The marker and a config of the listed length leave nothing to fetch. What is tested is that
  // the marker does not make the call return early.
  test::write_file(folder(aligner.id) / ".download_complete");
  test::write_file(folder(aligner.id) / "config.json", "{}");

  const auto result = download_aligner_model(context());

  ASSERT_TRUE(result.ok()) << result.error();
  // Both counts are the two bytes of "{}". The event proves that the run went through to its end,
  // while the request count below stays at 0.
  EXPECT_EQ(events().back(), (Progress{aligner.id, "completed", 2, 2}));
  EXPECT_EQ(hub_.requests(aligner.hf_repo, "config.json"), 0);
}

}  // namespace
}  // namespace corvel::models
