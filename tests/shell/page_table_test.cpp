/*
 * Checks the lookup from request path to embedded page and the unpacking of a page's stored bytes.
 * One fixture table feeds both: its paths are resolved against a list of expected answers, and its
 * files are decompressed and compared with the source folder. An empty table and a damaged stream
 * cover the failing side.
 */
#include "shell/page_table.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvel::shell::testing {
// Within corvel::shell the name testing finds this namespace first, so GoogleTest's own needs a
// leading "::".
PageTable fixture_pages();
}

namespace corvel::shell {
namespace {

struct Case {
  const char* request;
  const char* answered_by;
};

TEST(PageTable, AnswersEachPathWithItsFileOrTheIndexFallback) {
  const PageTable pages = testing::fixture_pages();
  const Case cases[] = {
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},              // ".html" appended
      {"/docs", "/docs/index.html"},          // folder holding index.html
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},    // a page option names files without the slash
      {"/missing", "/index.html"},
      {"/assets", "/index.html"},             // a folder without index.html
      {"/ABOUT.html", "/index.html"},         // paths are exact
      {"/../../etc/passwd", "/index.html"},   // no file system behind the table
      {"/assets/../about.html", "/index.html"},
      {"/about.html%00.js", "/index.html"},
  };
  for (const Case& c : cases) {
    const PageFile* file = pages.resolve(c.request);
    // Fatal, because the next line dereferences file.
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.answered_by) << c.request;
  }
}

TEST(PageTable, EmptyTableResolvesNothing) {
  EXPECT_EQ(PageTable().resolve("/index.html"), nullptr);
}

std::string read_source_file(const std::string& relative) {
  // relative starts with a slash, as the table's paths do. A file that cannot be opened reads as
  // an empty string.
  std::ifstream in(std::string(CORVEL_SOURCE_DIR) + "/tests/shell/pages" + relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(PageTable, EmbeddedFilesDecompressToTheFolderBytesWithTheirTypes) {
  const PageTable pages = testing::fixture_pages();
  // Without the fixed count, an empty table would pass the loop with nothing compared.
  ASSERT_EQ(pages.files().size(), 4u);
  for (const PageFile& file : pages.files()) {
    Result<std::string> bytes = decompress(file);
    ASSERT_TRUE(bytes.ok()) << file.path;
    EXPECT_EQ(*bytes, read_source_file(std::string(file.path))) << file.path;
  }
  EXPECT_EQ(pages.find("/index.html")->mime_type, "text/html");
  EXPECT_EQ(pages.find("/assets/app.js")->mime_type, "text/javascript");
}

TEST(PageTable, DamagedStreamIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4};
  const PageFile file{"/x.html", "text/html", junk, 10};
  Result<std::string> bytes = decompress(file);
  ASSERT_FALSE(bytes.ok());
  // The text includes the page's path and is compared whole, so rewording it breaks this test.
  EXPECT_EQ(bytes.error(), "Failed to decompress page /x.html");
}

}  // namespace
}  // namespace corvel::shell
