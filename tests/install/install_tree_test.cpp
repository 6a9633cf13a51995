/*
 * Installs the finished build into a temporary folder by running CMake as a child process, then
 * inspects what landed there. The helper that runs programs also calls ldd, and turns a failed
 * start, a failed wait or a non-zero exit into an error that the tests can print. One test walks
 * through a good tree and asks the updater to recognise it; the other expects an install to be
 * turned down.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/child.h"
#include "support/temp_folder.h"
#include "updater/install_tree.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBundleId = "app.quillhorn.corvelvoice";

// Runs a program to its end; its standard output, or the failure.
Result<std::string> run(const std::string& program, const std::vector<std::string>& arguments) {
  runtime::ChildOptions options;
  // Only standard output is drained below; a piped error stream left unread could fill up and
  // stall the child.
  options.stderr_mode = runtime::Stdio::null;
  auto child = runtime::Child::spawn(program, arguments, options);
  if (!child) return fail(child.error());
  std::string output;
  char buffer[4096];
  // Reading to the end comes before waiting: a child blocked on a full pipe would never exit. A
  // read error ends the loop too.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  if (status->code() != 0) return fail(status->text() + ": " + output);
  return output;
}

Result<std::string> install_into(const fs::path& prefix) {
  return run(CORVEL_CMAKE_COMMAND, {"--install", CORVEL_BUILD_DIR, "--prefix", prefix.string()});
}

// The width and height of a PNG file, from its header.
std::pair<int, int> png_size(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  // Width and height sit at offsets 16 and 20, after the signature, the chunk length and the chunk
  // type, so 24 bytes are needed. A shorter file gives {0, 0}, which matches no icon size.
  if (bytes.size() < 24) return {0, 0};
  const auto word = [&](std::size_t at) {
    // PNG numbers are big-endian. The casts matter where char is signed: a width of 128 ends in
    // the byte 0x80, which would otherwise widen to -128.
    return (static_cast<unsigned char>(bytes[at]) << 24) |
           (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return {word(16), word(20)};
}

TEST(InstallTree, HoldsTheApplicationItsLibrariesModelDesktopEntryIconsAndMarker) {
  test::TempFolder temp;
  const fs::path tree = temp.path() / "corvel-voice";
  auto installed = install_into(tree);
  ASSERT_TRUE(installed.ok()) << installed.error();

  EXPECT_TRUE(fs::is_regular_file(tree / "bin/corvel-voice"));
  EXPECT_TRUE(fs::is_regular_file(tree / "bin/mlx-audio"));
  EXPECT_EQ(::access((tree / updater::kExchangeHelper).c_str(), X_OK), 0);
  EXPECT_GT(fs::file_size(tree / "share/corvel-voice/silero_vad.onnx"), 0u);
  // The speech toolkit comes from the tree itself, through RPATH.
  auto libraries = run("ldd", {(tree / "bin/corvel-voice").string()});
  ASSERT_TRUE(libraries.ok()) << libraries.error();
  // ldd lists an unresolved library as "not found" in its output, so the text is searched as well
  // as the exit status.
  EXPECT_EQ(libraries->find("not found"), std::string::npos) << *libraries;
  for (const char* library : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    // The loader prints the RPATH directory as it was composed, with "bin/../lib" left in, so the
    // expected path must not be normalised.
    EXPECT_NE(libraries->find((tree / "bin/../lib" / library).string()), std::string::npos)
        << library << "\n" << *libraries;
  }

  const std::string entry =
      test::read_file(tree / "share/applications" / (std::string(kBundleId) + ".desktop"));
  EXPECT_NE(entry.find("Exec=\"" + (tree / "bin/corvel-voice").string() + "\"\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find(std::string("Icon=") + kBundleId + "\n"), std::string::npos) << entry;
  for (int size : {32, 128, 256}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon =
        tree / "share/icons/hicolor" / folder / "apps" / (std::string(kBundleId) + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }

  // The updater recognises the tree from its executable, and a build folder as none; a tree
  // installed this way is its own to replace, not a package manager's.
  auto marker = updater::read_install_marker(tree);
  ASSERT_TRUE(marker.ok()) << marker.error();
  EXPECT_EQ(marker->version, "0.11.1");
  EXPECT_FALSE(marker->managed_by.has_value());
  auto root = updater::current_app_bundle(tree / "bin/corvel-voice");
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, tree);
  EXPECT_FALSE(updater::current_app_bundle(fs::path(CORVEL_BUILD_DIR) / "bin/corvel-voice").ok());
}

TEST(InstallTree, ASharedPrefixIsRefusedBeforeAnythingIsWritten) {
  test::TempFolder temp;
  auto installed = install_into(temp.path() / "usr");
  EXPECT_FALSE(installed.ok());
  // The temporary folder starts without "usr", so its presence would mean that the install had
  // begun.
  EXPECT_FALSE(fs::exists(temp.path() / "usr"));
}

}  // namespace
}  // namespace corvel
