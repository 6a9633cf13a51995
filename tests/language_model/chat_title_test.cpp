/*
 * Feeds raw replies to clean_title and checks the title that comes out, with outer blanks and
 * quotes gone and long text cut.
 */
#include "language_model/chat_title.h"

#include <gtest/gtest.h>

namespace corvel::language_model {
namespace {

TEST(ChatTitles, RepliesAreCleanedToAShortTitle) {
  struct Case {
    std::string reply;
    std::string title;
  };
  // The cut falls at 40 characters, not bytes: 42 Chinese ones leave 40.
  const std::vector<Case> cases = {
      {"  \"Trip to Rome\"  ", "Trip to Rome"},
      {"「旅行計畫」", "旅行計畫"},
      {"「\"Quoted\"」", "\"Quoted\""},
      {"\"\"Twice\"\"", "Twice"},
      {"abcdefghijklmnopqrstuvwxyz0123456789abc defghij", "abcdefghijklmnopqrstuvwxyz0123456789abc"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      {"  \" 「」 \"  ", "「」"},
      {"\"\"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.reply), c.title) << c.reply;
}

}  // namespace
}  // namespace corvel::language_model
