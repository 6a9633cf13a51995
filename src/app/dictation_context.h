#pragma once
// The dictation flow's view of the application: its managers, settings and folders.
#include "dictation/dictation_flow.h"

namespace corvel::shell {
class AppHandle;
}
namespace corvel::support {
struct BuildSettings;
}

namespace corvel::app {

struct AppState;

dictation::FlowContext make_flow_context(shell::AppHandle& app, const AppState& state,
                                         const support::Paths& paths,
                                         const support::BuildSettings& settings);

}  // namespace corvel::app
