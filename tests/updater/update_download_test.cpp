/*
 * Drives UpdateManager's package download from a stored manifest to an unpacked tree, using a
 * local update server, a signing key made for the test and a temporary folder. Tests first put a
 * package on the server, build a manifest that describes it, and let a silent check store that
 * manifest; download_update then works from what was stored. Successful runs must end in "ready"
 * with a complete tree inside the user's private update folder. Failing runs must return the same
 * error they emit and leave neither a work folder nor a tree behind. The later tests cover size
 * and speed limits, concurrent calls and repeated checks or downloads on one manager.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "support/temp_folder.h"
#include "updater/install_tree.h"
#include "updater/update_fixture.h"
#include "updater/update_manager.h"

namespace corvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The version inside the tree must equal the one the manifest offers. Tests that offer something
// other than 0.12.0 and expect success therefore build their own tree.
std::vector<test::ZipEntry> good_tree() { return test::tree_entries("corvel-voice", "0.12.0", "/dev/null"); }

// Takes the list by value, so a row gets its own copy of the good tree with one extra entry at the
// end. The valid part stays complete, and the extra entry is the only cause of a failure.
std::vector<test::ZipEntry> with(std::vector<test::ZipEntry> entries, test::ZipEntry extra) {
  entries.push_back(std::move(extra));
  return entries;
}

class Download : public testing::Test {
 protected:
  // Limits and timings stay at their defaults; tests that need tighter ones change the returned
  // copy before building a manager from it.
  UpdateConfig config() {
    UpdateConfig config;
    config.manifest_url = server_.manifest_url();
    config.public_key = key_.public_key();
    config.ca_file = server_.ca_file();
    config.temp_dir = temp_.path();
    return config;
  }

  // Serves `manifest`, has the manager store it with a silent check and forgets the events.
  void offer(UpdateManager& manager, const Json& manifest) {
    server_.set_manifest(manifest.dump());
    auto newer = manager.check_for_updates(shell_, true);
    ASSERT_TRUE(newer.ok()) << newer.error();
    // Requires a version above the manager's own. An assertion that fails here ends only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(*newer);
    shell_.clear_records();
  }

  // The package is set first because the manifest is made from what the server holds under that
  // name. The version is fixed at 0.12.0, which fits good_tree().
  Json offer_package(UpdateManager& manager, const std::string& name, const std::string& bytes) {
    server_.set_package(name, bytes);
    Json manifest = server_.manifest_for("0.12.0", name, key_);
    offer(manager, manifest);
    return manifest;
  }

  // Same naming rule as the manager's: "update-" and the effective user id, directly under the
  // configured temporary folder.
  fs::path update_folder() { return temp_.path() / ("update-" + std::to_string(::geteuid())); }

  // What is left in the temporary folder beside the (empty) private update folder.
  std::vector<std::string> temp_names() {
    // An empty result means clean. The update folder itself may remain and is skipped; anything
    // inside it is listed with an "update/" prefix, so a leftover "work" would show as
    // "update/work".
    std::vector<std::string> names;
    for (const std::string& name : test::folder_names(temp_.path())) {
      if (temp_.path() / name != update_folder()) names.push_back(name);
    }
    for (const std::string& name : test::folder_names(update_folder())) {
      names.push_back("update/" + name);
    }
    return names;
  }

  // Shared by the helpers and the test bodies. The managers are locals of the tests and are
  // destroyed before these members.
  test::TempFolder temp_;
  test::UpdateServer server_;
  test::SigningKey key_;
  shell::HeadlessShell shell_;
};

// The statuses of a successful download after folding, where the progress events of the single
// pieces appear as one entry with the last value. The same text therefore fits a package sent at
// once and one sent in 64 pieces. Only the first and the last entry carry the notes.
constexpr const char* kReadyEvents = R"([
  {"state": "downloading", "version": "0.12.0", "notes": "Fixes", "progress": 0.0},
  {"state": "downloading", "version": "0.12.0", "progress": 1.0},
  {"state": "ready", "version": "0.12.0", "notes": "Fixes", "progress": 1.0}])";

// Checks the tree's content and also where and how it is stored: location, access rights, owner,
// and what is left of the download.
TEST_F(Download, AVerifiedPackageLeavesItsTreeReadyInAPrivateFolder) {
  UpdateManager manager("0.11.1", config());
  offer_package(manager, "good.zip", test::make_zip(good_tree()));

  auto done = manager.download_update(shell_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(test::folded_statuses(shell_), Json::parse(kReadyEvents));

  const auto tree = manager.extracted_app();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->filename(), "corvel-voice");
  EXPECT_TRUE(is_install_tree(*tree));
  EXPECT_EQ(test::read_file(*tree / "VERSION"), "0.12.0\n");
  // The executable bit has to survive the unpacking, or the new version could not be started.
  // Masking with owner_exec ignores the other permission bits.
  EXPECT_EQ(fs::status(*tree / "bin/corvel-voice").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The work folder lies in this user's private update folder; the package itself is gone.
  const fs::path work = tree->parent_path().parent_path();
  // The layout is update folder / work folder / "extracted" / "corvel-voice", so two steps up from
  // the tree give the work folder and a third the update folder.
  EXPECT_EQ(work.parent_path(), update_folder());
  struct stat info {};
  ASSERT_EQ(::stat(update_folder().c_str(), &info), 0);
  // The mask 0777 removes the file type bits from st_mode. What remains must be exactly 0700, so
  // neither group nor others can list or change the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(test::folder_names(work), std::vector<std::string>{"extracted"});
}

// Hex digits mean the same in either case, so the digest comparison must ignore case. Everything
// else in the manifest stays as generated.
TEST_F(Download, ADigestInUpperCaseIsAccepted) {
  UpdateManager manager("0.11.1", config());
  const std::string bytes = test::make_zip(good_tree());
  server_.set_package("good.zip", bytes);
  Json manifest = server_.manifest_for("0.12.0", "good.zip", key_);
  std::string upper = manifest["sha256"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest["sha256"] = upper;
  offer(manager, manifest);
  auto done = manager.download_update(shell_);
  EXPECT_TRUE(done.ok()) << done.error();
}

// A package, how the manifest describes it, and what the download must show.
struct FaultCase {
  // Also the suffix of the generated test name, so it must be unique and free of spaces.
  const char* name;
  std::vector<test::ZipEntry> entries;
  // Changes the manifest made for the served package (its digest, signature, address...).
  std::function<void(Json& manifest, const test::SigningKey& key, const std::string& base_url)>
      describe;
  // The last entry has to be the error. A trailing "*" in its text means that only the beginning
  // is compared.
  std::string events;  // the folded "update-status" payloads
};

// Lets GoogleTest show the row's name in failure messages instead of the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// The plain-http twin of the running case's server.
std::string plain_address;

// For rows where the manifest is true to the package: digest and signature match, so the failure
// must come from the archive's content.
const auto kAsServed = [](Json&, const test::SigningKey&, const std::string&) {};

// An unfinished JSON list: the opening bracket is missing and it ends with a comma, because
// after_pieces() puts it in front of the error entry.
constexpr const char* kPieces = R"(
  {"state": "downloading", "version": "0.12.0", "notes": "Fixes", "progress": 0.0},
  {"state": "downloading", "version": "0.12.0", "progress": 1.0},)";

// Expected events for a package that arrived in full and was refused afterwards. The error goes
// into the JSON text unescaped, so it must not contain quotes or backslashes.
std::string after_pieces(const std::string& error) {
  return std::string("[") + kPieces + R"({"state": "error", "error": ")" + error + "\"}]";
}

// Adds the parameter through WithParamInterface because Download already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class DownloadFault : public Download, public testing::WithParamInterface<FaultCase> {};

// The manifest passes the check in every row, since offer() demands it; the fault shows only once
// the download runs.
TEST_P(DownloadFault, FailsWithItsStatusesAndLeavesNothingBehind) {
  const FaultCase& c = GetParam();
  UpdateManager manager("0.11.1", config());
  server_.set_package("p.zip", test::make_zip(c.entries));
  Json manifest = server_.manifest_for("0.12.0", "p.zip", key_);
  // Set before describe() runs. The rows are built before any server exists, so a row can only
  // read this address when its function is called.
  plain_address = server_.plain_base_url();
  // Comes after manifest_for(), so that a row changes selected fields of an otherwise correct
  // manifest, and before offer(), which hands the manifest to the manager.
  c.describe(manifest, key_, server_.base_url());
  offer(manager, manifest);

  auto done = manager.download_update(shell_);
  ASSERT_FALSE(done.ok());
  Json expected = Json::parse(c.events);
  Json actual = test::folded_statuses(shell_);
  // Asserted before back() is used on the recorded statuses, which would be invalid on an empty
  // list.
  ASSERT_EQ(actual.size(), expected.size()) << actual.dump();
  std::string wanted_error = expected.back()["error"];
  if (wanted_error.ends_with('*')) {
    wanted_error.pop_back();
    EXPECT_TRUE(actual.back()["error"].get<std::string>().starts_with(wanted_error))
        << actual.back().dump();
    // Once the prefix has matched, the actual text is copied into the expectation, so the
    // comparison below still covers every other field and entry.
    expected.back()["error"] = actual.back()["error"];
  }
  EXPECT_EQ(actual, expected);
  // The caller and the page must be told the same reason.
  EXPECT_EQ(done.error(), actual.back()["error"]);
  EXPECT_FALSE(manager.extracted_app().has_value());
  // No work folder is left, and nothing of the package landed beside it.
  EXPECT_EQ(temp_names(), std::vector<std::string>{}) << testing::PrintToString(temp_names());
}

// The rows follow a package through its stages: transfer, digest, signature, unpacking, then tree
// and version. Those that fail during transfer list two statuses, because no piece was accepted.
// The others list the pieces first and then the error, and that error shows which stage stopped
// the package.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFault,
    testing::Values(
        FaultCase{"WrongDigest", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string&) {
                    // The signature still fits the package, so only the digest comparison can
                    // refuse it.
                    m["sha256"] = test::sha256_hex("something else");
                  },
                  after_pieces("SHA-256 checksum mismatch")},
        FaultCase{"BadSignature", good_tree(),
                  [](Json& m, const test::SigningKey& key, const std::string&) {
                    // A well-formed signature by the right key over other data. The digest is left
                    // correct, which takes the check past the checksum to the signature.
                    m["signature"] = key.sign("something else");
                  },
                  after_pieces("Code signature verification failed: the package's signature "
                               "does not match the update key")},
        FaultCase{"SignedByAnotherKey", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string&) {
                    // A second key made on the spot signs a package of the same entries. It is not
                    // the key in the manager's config, so its signature must not count.
                    test::SigningKey other;
                    m["signature"] = other.sign(test::make_zip(good_tree()));
                  },
                  after_pieces("Code signature verification failed: the package's signature "
                               "does not match the update key")},
        FaultCase{"MissingSignature", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string&) { m.erase("signature"); },
                  after_pieces("Code signature verification failed: the manifest names no "
                               "signature")},
        // The signature is checked before anything is unpacked: its text, not the extraction's.
        FaultCase{"BadSignatureOnAPackageExtractionRefuses",
                  with(good_tree(), {"corvel-voice/../../escaped", test::ZipEntry::file, "x"}),
                  [](Json& m, const test::SigningKey& key, const std::string&) {
                    // The archive also holds an entry that leads out of the folder, which
                    // extraction would refuse with its own message if it ran first.
                    m["signature"] = key.sign("something else");
                  },
                  after_pieces("Code signature verification failed: the package's signature "
                               "does not match the update key")},
        // An older signed tree offered as a newer version.
        FaultCase{"RolledBackTree", test::tree_entries("corvel-voice", "0.9.0", "/dev/null"),
                  [](Json& m, const test::SigningKey&, const std::string&) {
                    // Only the manifest's version changes, to 99.0.0, while the package holds
                    // 0.9.0. Digest and signature cover the package and still match, so just the
                    // comparison with the version in the unpacked tree can catch this.
                    m["version"] = "99.0.0";
                  },
                  R"([{"state": "downloading", "version": "99.0.0", "notes": "Fixes", "progress": 0.0},
                      {"state": "downloading", "version": "99.0.0", "progress": 1.0},
                      {"state": "error", "error": "The update package holds version 0.9.0, not the offered 99.0.0"}])"},
        FaultCase{"ParentEntry",
                  with(good_tree(), {"corvel-voice/../../escaped", test::ZipEntry::file, "x"}),
                  kAsServed,
                  after_pieces("Extraction failed: unsafe entry path: corvel-voice/../../escaped")},
        FaultCase{"AbsoluteEntry",
                  with(good_tree(), {"/tmp/corvel-absolute-entry", test::ZipEntry::file, "x"}),
                  kAsServed, after_pieces("Extraction failed: *")},
        FaultCase{"SymlinkLeavingTheFolder",
                  with(good_tree(), {"corvel-voice/lib", test::ZipEntry::symlink, "../../.."}),
                  kAsServed,
                  after_pieces("Extraction failed: symbolic link leaves the folder: "
                               "corvel-voice/lib -> ../../..")},
        FaultCase{"AbsoluteSymlink",
                  with(good_tree(), {"corvel-voice/etc", test::ZipEntry::symlink, "/etc"}),
                  kAsServed,
                  after_pieces("Extraction failed: symbolic link leaves the folder: "
                               "corvel-voice/etc -> /etc")},
        FaultCase{"NoInstallTree",
                  {{"corvel-voice/", test::ZipEntry::folder, "", 0755},
                   {"corvel-voice/bin/corvel-voice", test::ZipEntry::file, "x", 0755}},
                  kAsServed, after_pieces("No install tree found in the package")},
        FaultCase{"RedirectToHttp", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string& base) {
                    // The manifest names an HTTPS address, which is acceptable by itself; the
                    // download must refuse the step to plain http when the server redirects it.
                    m["url"] = base + "/redirect-http/p.zip";
                  },
                  R"([{"state": "downloading", "version": "0.12.0", "notes": "Fixes", "progress": 0.0},
                      {"state": "error", "error": "Download failed: *"}])"},
        FaultCase{"PlainHttpAddress", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string&) {
                    // The package is really served at this plain address, so the scheme is what
                    // stops the download and not a missing file.
                    m["url"] = plain_address + "/packages/p.zip";
                  },
                  R"([{"state": "downloading", "version": "0.12.0", "notes": "Fixes", "progress": 0.0},
                      {"state": "error", "error": "Download failed: *"}])"},
        FaultCase{"PackageNotFound", good_tree(),
                  [](Json& m, const test::SigningKey&, const std::string& base) {
                    // An HTTP error status has its own wording, "Download HTTP 404 Not Found",
                    // apart from the "Download failed:" of connection errors.
                    m["url"] = base + "/packages/missing.zip";
                  },
                  R"([{"state": "downloading", "version": "0.12.0", "notes": "Fixes", "progress": 0.0},
                      {"state": "error", "error": "Download HTTP 404 Not Found"}])"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The announced size is the divisor for progress. Size 0 must not be divided by and gives 0.0, the
// true size gives 1.0, and twice the true size stops at 0.5. In these three cases the download
// itself succeeds.
TEST_F(Download, ProgressFollowsTheManifestSizeAndStaysWithinOne) {
  const std::string bytes = test::make_zip(good_tree());
  const struct {
    std::uint64_t size;
    double last_piece;
  } cases[] = {{0, 0.0}, {bytes.size(), 1.0}, {bytes.size() * 2, 0.5}};
  for (const auto& c : cases) {
    UpdateManager manager("0.11.1", config());
    server_.set_package("good.zip", bytes);
    Json manifest = server_.manifest_for("0.12.0", "good.zip", key_);
    manifest["size"] = c.size;
    offer(manager, manifest);
    ASSERT_TRUE(manager.download_update(shell_).ok());
    Json statuses = test::folded_statuses(shell_);
    ASSERT_EQ(statuses.size(), 3u) << statuses.dump();
    EXPECT_DOUBLE_EQ(statuses[1]["progress"].get<double>(), c.last_piece) << c.size;
    // Looks at the single events, not the folded ones, since folding would hide an intermediate
    // value above 1.
    for (const auto& event : shell_.events("update-status")) {
      EXPECT_LE(event.payload["progress"].get<double>(), 1.0);
    }
    // "ready" reports 1.0 whatever the announced size was, even where the last piece stood at 0.0
    // or 0.5.
    EXPECT_EQ(statuses[2]["progress"], 1.0);
  }
}

// No check has run on this manager, so nothing is stored. The only status is the error, without a
// "downloading" before it.
TEST_F(Download, WithoutAStoredManifestFailsSayingSo) {
  UpdateManager manager("0.11.1", config());
  auto done = manager.download_update(shell_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "No update manifest available");
  EXPECT_EQ(test::folded_statuses(shell_),
            Json::parse(R"([{"state": "error", "error": "No update manifest available"}])"));
}

// No manifest was stored here either, yet the answer is the missing update source: that test comes
// before the one for a manifest.
TEST_F(Download, WithoutASigningKeyUpdatesAreOff) {
  UpdateConfig off = config();
  off.public_key.clear();
  UpdateManager manager("0.11.1", off);
  auto done = manager.download_update(shell_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "This build has no update source");
  EXPECT_EQ(test::folded_statuses(shell_).back()["error"], done.error());
}

TEST_F(Download, AVersionWithLettersIsDownloadedUnderItsName) {
  UpdateManager manager("0.11.1", config());
  server_.set_package("rc.zip", test::make_zip(test::tree_entries("corvel-voice", "1.0.0-rc1", "/dev/null")));
  offer(manager, server_.manifest_for("1.0.0-rc1", "rc.zip", key_));
  auto done = manager.download_update(shell_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(test::folded_statuses(shell_).back()["state"], "ready");
  // Reads the version from the unpacked tree's own marker, so the suffix must have survived there
  // as well as in the manifest.
  EXPECT_EQ(read_install_marker(*manager.extracted_app())->version, "1.0.0-rc1");
}

// Packages no real server sends: each ends with its error and leaves nothing behind, however
// long the server would go on.
TEST_F(Download, AnEndlessOrDrippingPackageIsCutOffAndRemoved) {
  const struct {
    const char* name;
    const char* path_prefix;
    // A size of 0 counts as not announced: only the configured maximum then limits the transfer.
    // Otherwise the transfer may not exceed the announced size, and that size may not exceed the
    // maximum.
    std::uint64_t announced_size;
    std::string error;
  } cases[] = {
      {"endless, no size announced", "/endless/", 0,
       "Download failed: the update package is larger than 1048576 bytes"},
      {"endless", "/endless/", 5779,
       "Download failed: the update package is larger than the announced 5779 bytes"},
      {"longer than announced", "/packages/", 100,
       "Download failed: the update package is larger than the announced 100 bytes"},
      {"announced too large", "/packages/", 2u << 20,
       "Download failed: the update package is larger than 1048576 bytes"},
      {"drip", "/drip/", 5779,
       "Download stream error: the package arrives slower than 1000 bytes a second"},
  };
  for (const auto& c : cases) {
    UpdateConfig limited = config();
    // 1u << 20 is the 1048576 named in the expected errors. The row announcing 2u << 20, or
    // 2097152 bytes, is above it although the package served is small.
    limited.limits.max_package_bytes = 1u << 20;
    // A short window keeps the test quick: at 1000 bytes a second, half a second has to bring
    // about 500 bytes, which the drip does not reach.
    limited.timing.package.rate_window = 500ms;
    limited.timing.package.min_bytes_per_second = 1000;
    UpdateManager manager("0.11.1", limited);
    server_.set_package("p.zip", test::make_zip(good_tree()));
    Json manifest = server_.manifest_for("0.12.0", "p.zip", key_, c.path_prefix);
    // Overwrites the true size after the manifest was made; digest and signature stay those of the
    // real package.
    manifest["size"] = c.announced_size;
    offer(manager, manifest);
    auto done = manager.download_update(shell_);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(test::folded_statuses(shell_).back(), Json({{"state", "error"}, {"error", c.error}}))
        << c.name;
    EXPECT_EQ(temp_names(), std::vector<std::string>{}) << c.name;
    // The shell is shared by the rows, so the events are dropped before the next one.
    shell_.clear_records();
  }
}

// Both limits concern the unpacked content, which the size of the download says nothing about. The
// refusal must also remove what had been unpacked by then.
TEST_F(Download, AnArchiveThatUnpacksPastTheLimitsIsRefusedAndRemoved) {
  std::vector<test::ZipEntry> many = good_tree();
  // Twenty more entries exceed the limit of 16 by themselves, however many the good tree has. Each
  // holds one byte, so the byte limit is not what stops them.
  for (int i = 0; i < 20; ++i) {
    many.push_back({"corvel-voice/f" + std::to_string(i), test::ZipEntry::file, "x"});
  }
  const struct {
    const char* name;
    std::vector<test::ZipEntry> entries;
    std::string error;
  } cases[] = {
      // 8 MiB of zeros: a few kilobytes packed.
      {"bomb", with(good_tree(), {"corvel-voice/zeros", test::ZipEntry::file, std::string(8u << 20, '\0')}),
       "Extraction failed: the archive unpacks to more than 1048576 bytes"},
      {"entries", many, "Extraction failed: the archive holds more than 16 entries"},
  };
  for (const auto& c : cases) {
    UpdateConfig limited = config();
    // 1048576 bytes, against 8u << 20 = 8388608 bytes of zeros in the first row.
    limited.limits.max_unpacked_bytes = 1u << 20;
    limited.limits.max_unpacked_entries = 16;
    UpdateManager manager("0.11.1", limited);
    const std::string bytes = test::make_zip(c.entries);
    // Makes sure the packed file is itself below 1 MiB, so that the refusal is due to what it
    // unpacks to.
    ASSERT_LT(bytes.size(), 1u << 20) << c.name;
    offer_package(manager, "p.zip", bytes);
    auto done = manager.download_update(shell_);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_FALSE(manager.extracted_app().has_value());
    EXPECT_EQ(temp_names(), std::vector<std::string>{}) << c.name;
    shell_.clear_records();
  }
}

TEST_F(Download, ASlowButSteadyPackageOutlastsTheManifestsWholeRequestLimit) {
  UpdateConfig slow = config();
  // The package arrives over about three seconds, in 64 pieces 50 ms apart.
  slow.timing.request_timeout = 1s;
  // Far longer than the 50 ms between pieces, so the stall limit does not trigger. The 64 pieces
  // take about 3.2 s, more than the 1 s allowed for a whole request, which must therefore apply to
  // the manifest but not to the package.
  slow.timing.package.stall_timeout = 2s;
  UpdateManager manager("0.11.1", slow);
  server_.set_package("good.zip", test::make_zip(good_tree()));
  offer(manager, server_.manifest_for("0.12.0", "good.zip", key_, "/slow/"));
  auto done = manager.download_update(shell_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(test::folded_statuses(shell_), Json::parse(kReadyEvents));
}

// The slow route keeps the first download running for about three seconds, which leaves time for
// the second call to arrive in the middle of it.
TEST_F(Download, ASecondDownloadWhileOneRunsIsRefused) {
  UpdateManager manager("0.11.1", config());
  server_.set_package("good.zip", test::make_zip(good_tree()));
  offer(manager, server_.manifest_for("0.12.0", "good.zip", key_, "/slow/"));
  Result<void> first = success();
  std::thread running([&] { first = manager.download_update(shell_); });
  // The first piece's event: the first download is under way.
  ASSERT_TRUE(shell_.wait_for_event("update-status", 30s).has_value());
  // The wait before this one took the opening status with progress 0.0; this one takes the first
  // piece's.
  ASSERT_TRUE(shell_.wait_for_event("update-status", 30s).has_value());
  auto second = manager.download_update(shell_);
  // `first` is written by the other thread, so it may be read only after the join.
  running.join();
  ASSERT_FALSE(second.ok());
  // Refused at once instead of being queued, and the check below on `first` shows that the running
  // download is not cancelled.
  EXPECT_EQ(second.error(), "An update download is already running");
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(manager.extracted_app().has_value());
  // The refusal is the second caller's alone: the first download's statuses show no error.
  EXPECT_EQ(test::folded_statuses(shell_), Json::parse(kReadyEvents));
}

// The periodic check (silent) and the menu's (not silent) find the version the page is already
// downloading or may install: the page stays where it is, and the download is not disturbed.
TEST_F(Download, ACheckForTheVersionDownloadingOrReadyLeavesItsState) {
  UpdateManager manager("0.11.1", config());
  server_.set_package("good.zip", test::make_zip(good_tree()));
  offer(manager, server_.manifest_for("0.12.0", "good.zip", key_, "/slow/"));
  // Collects the unfolded states in order, so that a single "available" between the pieces would
  // be seen.
  const auto states = [&] {
    std::vector<std::string> names;
    for (const auto& event : shell_.events("update-status")) names.push_back(event.payload["state"]);
    return names;
  };

  Result<void> download = success();
  std::thread running([&] { download = manager.download_update(shell_); });
  // The first piece's event: the download is under way.
  ASSERT_TRUE(shell_.wait_for_event("update-status", 30s).has_value());
  ASSERT_TRUE(shell_.wait_for_event("update-status", 30s).has_value());
  // The silent check finds 0.12.0 again and must add no event. The loud one after it emits
  // "checking" and then has to lead the page back to the download's state.
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  ASSERT_TRUE(manager.check_for_updates(shell_, false).ok());
  running.join();
  ASSERT_TRUE(download.ok()) << download.error();
  std::vector<std::string> seen = states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "available"), 0);
  // After "checking" the page is shown the download again (or its end, on a slow machine).
  const auto checking = std::find(seen.begin(), seen.end(), "checking");
  ASSERT_NE(checking, seen.end());
  // "checking" must not be the last state, or the page would be stuck on it; the assertion also
  // has to precede the dereference below.
  ASSERT_NE(checking + 1, seen.end());
  EXPECT_TRUE(*(checking + 1) == "downloading" || *(checking + 1) == "ready") << *(checking + 1);
  // The download's end comes last even though checks ran in between, with the same payload as in
  // an undisturbed download.
  const Json ready = shell_.events("update-status").back().payload;
  EXPECT_EQ(ready, Json::parse(kReadyEvents).back());

  shell_.clear_records();
  // The same two checks once more, now with the tree ready: the silent one stays quiet, and the
  // loud one repeats the "ready" payload so that the page can still install.
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  EXPECT_TRUE(shell_.events("update-status").empty());
  ASSERT_TRUE(manager.check_for_updates(shell_, false).ok());
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(shell_.events("update-status").back().payload, ready);
  EXPECT_TRUE(manager.extracted_app().has_value());

  // A version newer than the one downloaded is offered as usual.
  shell_.clear_records();
  // Only the manifest is used here. The package behind it still holds 0.12.0, which does not
  // matter because nothing downloads it.
  server_.set_manifest(server_.manifest_for("0.13.0", "good.zip", key_).dump());
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  EXPECT_EQ(states(), std::vector<std::string>{"available"});
}

// A stale tree must not survive a failed download, or an install could take the older version
// after the newer one had been offered.
TEST_F(Download, ANewDownloadClearsTheTreeOfTheLastOneFirst) {
  UpdateManager manager("0.11.1", config());
  offer_package(manager, "good.zip", test::make_zip(good_tree()));
  ASSERT_TRUE(manager.download_update(shell_).ok());
  // A copy of the path, taken now because the manager no longer names the tree after the second
  // download.
  const fs::path first = *manager.extracted_app();

  // A later offer whose package fails: the earlier tree is gone, and nothing names it.
  Json manifest = server_.manifest_for("0.13.0", "good.zip", key_);
  // The wrong digest makes the second download fail after the transfer, so the first tree is not
  // merely replaced by a good one.
  manifest["sha256"] = test::sha256_hex("other");
  offer(manager, manifest);
  ASSERT_FALSE(manager.download_update(shell_).ok());
  EXPECT_FALSE(manager.extracted_app().has_value());
  // The manager forgetting the path is not enough: the tree itself must be gone from the disk.
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(temp_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel::updater
