#include "app/app_state.h"

#include <gtest/gtest.h>

#include "app/stand_in_state.h"

namespace corvel::app {
namespace {

AppState state_with_stand_in_managers() { return test::make_state(); }

TEST(AppState, StartsWithTheSettingsUsedUntilThePagesPushTheirs) {
  AppState state = state_with_stand_in_managers();
  EXPECT_EQ(state.current_language->get(), "traditional_chinese");
  EXPECT_TRUE(state.review_countdown->get());
  EXPECT_FALSE(state.dictation_auto_save->get());
  EXPECT_FALSE(state.remove_hesitations->get());
  EXPECT_TRUE(state.auto_copy_clipboard->get());
  EXPECT_EQ(state.current_model->get(), std::nullopt);
  EXPECT_EQ(state.preferred_model->get(), std::nullopt);
  EXPECT_EQ(state.current_prompt->get(), std::nullopt);
  EXPECT_TRUE(state.active_downloads->get().empty());
  EXPECT_TRUE(state.tails_in_progress->get().empty());
}

TEST(AppState, StreamingHookIsTheDictationManagerItself) {
  AppState state = state_with_stand_in_managers();
  auto streaming = state.streaming->lock();
  // Without this check the comparison below would also pass if both sides were null.
  ASSERT_NE((*streaming)->dictation_hook(), nullptr);
  EXPECT_EQ((*streaming)->dictation_hook(), state.dictation);
}

TEST(AppState, EachFieldCanBeKeptWithoutTheRest) {
  Shared<std::optional<std::string>> model;
  {
    AppState state = state_with_stand_in_managers();
    // Copied before the value is set and read after the state is gone, so the test fails if the
    // copy held a value of its own.
    model = state.current_model;
    state.current_model->set("whisper");
  }
  EXPECT_EQ(model->get(), "whisper");
}

}  // namespace
}  // namespace corvel::app
