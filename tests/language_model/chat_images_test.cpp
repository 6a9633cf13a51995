/*
 * Exercises the image helpers without a server: the Base64 decoder, the check on conversation ids,
 * the reading of pasted text into an image and the saving of images to disk. Reading decodes the
 * text, picks the kind from the leading bytes and compares it with the label; saving takes the
 * images that reading returned.
 */
#include "language_model/chat_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base64_text.h"
#include "support/temp_folder.h"

namespace corvel::language_model {
namespace {

TEST(Base64, DecodesOnlyStrictStandardText) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // "TR==" and "TWF=" have the right shape but leave non-zero bits under the padding: R is 17,
  // binary 010001, and only its top two bits belong to the byte. Q is 16, so "TQ==" passes.
  const std::vector<Case> cases = {
      {"", true, ""},        {"TWFu", true, "Man"},   {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},   {"+/+/", true, "\xfb\xff\xbf"},
      {"TQ", false, ""},     {"TQ=", false, ""},      {"T===", false, ""},
      {"TR==", false, ""},   {"TWF=", false, ""},     {"TW-u", false, ""},
      {"TWFu\n", false, ""}, {"=TWF", false, ""},     {"TQ==TWFu", false, ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
}

TEST(ConversationIds, OnlyLowerCaseUuidsNameFolders) {
  EXPECT_TRUE(is_lower_case_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Several rows have the full 36 characters, so a length check alone would let them through,
  // among them the one ending in two dots.
  for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "../x", "0f8fad5b/d9cb-469f-a165-70867728950e",
                         "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                         "0f8fad5bxd9cb-469f-a165-70867728950e", "", "..", "0f8fad5b-d9cb-469f-a165-7086772895.."}) {
    EXPECT_FALSE(is_lower_case_uuid(id)) << id;
  }
}

TEST(PastedImages, TheBytesDecideTheKindAndMustMatchTheLabel) {
  struct Case {
    std::string text;
    std::string extension;  // "" when refused
  };
  // GIF89a and RIFF....WEBP headers, Base64-encoded.
  const std::vector<Case> cases = {
      {"data:image/gif;base64,R0lGODlhAQ==", "gif"},
      {"data:image/webp;base64,UklGRgAAAABXRUJQVlA4", "webp"},
      {"UklGRgAAAABXRUJQVlA4", "webp"},
      {"data:image/png;base64,UklGRgAAAABXRUJQVlA4", ""},
      {"data:image/webp;base64,UklGRgAAAABXQVZF", ""},
      {"data:image/gif,R0lGODlhAQ==", ""},
  };
  for (const auto& c : cases) {
    const auto image = read_pasted_image(c.text, 1);
    ASSERT_EQ(image.ok(), !c.extension.empty()) << c.text;
    if (image) {
      EXPECT_EQ(image->extension, c.extension) << c.text;
    }
  }
}

// A PNG data URL of exactly `size` bytes.
std::string png_of_size(std::size_t size) {
  std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8);
  // The signature is enough to be taken as a PNG; the filler only brings the size to the byte
  // wanted.
  bytes.resize(size, 'x');
  return test::data_url("image/png", bytes);
}

TEST(PastedImages, SavedImagesAreTheUsersAloneWhateverTheUmask) {
  test::TempFolder root;
  const auto image = read_pasted_image("data:image/gif;base64,R0lGODlhAQ==", 1);
  ASSERT_TRUE(image.ok()) << image.error();
  // Under 022 a file created with the usual 0666 would be readable by others. The umask belongs to
  // the whole process, so it is put back before an assertion can leave the test.
  const mode_t saved = ::umask(022);
  const auto paths = save_images(root.path() / "chat-images" / "conversation", {*image});
  ::umask(saved);
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(std::filesystem::status(paths->front()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(test::read_file(paths->front()), image->bytes);
}

TEST(PastedImages, TwentyMebibytesIsTheLimit) {
  // The limit counts decoded bytes and includes the limit itself; the Base64 text passed here is
  // about a third longer.
  EXPECT_TRUE(read_pasted_image(png_of_size(kMaxImageBytes), 1));
  const auto over = read_pasted_image(png_of_size(kMaxImageBytes + 1), 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Image 3 is larger than 20 MiB");
}

}  // namespace
}  // namespace corvel::language_model
