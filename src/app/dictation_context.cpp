/*
 * Gathers the managers, settings and folders that the dictation flow needs into one FlowContext,
 * so the flow does not have to know AppState.
 */
#include "app/dictation_context.h"

#include "app/app_state.h"
#include "support/build_settings.h"

namespace corvel::app {

dictation::FlowContext make_flow_context(shell::AppHandle& app, const AppState& state,
                                         const support::Paths& paths,
                                         const support::BuildSettings& settings) {
  dictation::FlowContext context;
  // Kept as an address, so the app must outlive the context.
  context.app = &app;
  context.dictation = state.dictation;
  context.streaming = state.streaming;
  context.service = state.service;
  context.history = state.history;
  context.tails_in_progress = state.tails_in_progress;
  // Filled by position: the order must follow the fields of FlowSettings.
  context.settings = dictation::FlowSettings{
      state.current_model,      state.preferred_model,     state.current_language,
      state.current_prompt,     state.remove_hesitations,  state.dictation_auto_save,
      state.review_countdown,   state.auto_copy_clipboard};
  context.paths = paths;
  // Only these two values are taken from the build settings.
  context.mlx_audio_dev_path = settings.mlx_audio_dev_path;
  context.release_base_url = settings.release_base_url;
  return context;
}

}  // namespace corvel::app
