#pragma once
// The stand-in started and ready as a real child process on the fixed port range, with queued
// answers ({"/transcribe": [...], "/align": [...], "/process": [...]}). The script is written
// before the server starts; the environment is set once.
#include <memory>

#include "service/service_manager.h"
#include "service/standin.h"
#include "shell/app_handle.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::test {

class StandinServer {
 public:
  StandinServer(shell::AppHandle& app, const Json& answers)
      : script_(folder_.path() / "script.json"),
        service_(std::make_shared<service::ServiceManager>(folder_.path() / "pid", fast_timing())) {
    script_.write(Json{{"answers", answers}});
    started_ = service_->start(app, standin_config()).ok();
  }
  ~StandinServer() { (void)service_->stop(); }
  bool started() const { return started_; }
  const std::shared_ptr<service::ServiceManager>& service() const { return service_; }

 private:
  TempFolder folder_;
  StandinScript script_;
  std::shared_ptr<service::ServiceManager> service_;
  bool started_ = false;
};

}  // namespace corvel::test
