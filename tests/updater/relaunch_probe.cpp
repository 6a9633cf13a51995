// An installed application in miniature, started as a tree's bin/corvel-voice: appends the
// TMPDIR it was started with to a record, then makes the application's own start-up choice of
// temporary folder and, given a manifest, installs the update it offers, which ends this process
// and starts the new tree's executable.
//   update_relaunch_probe <record> <tree> <version> <manifest URL or -> <public key> <CA file>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "app/run.h"
#include "shell/headless_shell.h"
#include "updater/update_manager.h"

namespace {

void append(const std::string& record, const std::string& line) {
  std::ofstream(record, std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  if (argc != 7) {
    std::cerr << "usage: update_relaunch_probe record tree version manifest key ca\n";
    return 2;
  }
  const std::string record = argv[1];
  const char* temp = std::getenv("TMPDIR");
  append(record, temp ? temp : "(unset)");
  if (std::string(argv[4]) == "-") return 0;

  ::umask(077);
  auto paths = support::resolve_paths();
  (void)app::choose_temp_folder(paths);
  if (!paths) {
    append(record, "failed: " + paths.error());
    return 1;
  }
  updater::UpdateConfig config;
  config.manifest_url = argv[4];
  config.public_key = argv[5];
  config.ca_file = argv[6];
  config.temp_dir = paths->app_temp_dir();
  config.install_target.executable = std::filesystem::path(argv[2]) / "bin/corvel-voice";
  config.install_target.pid = ::getpid();
  config.install_target.end_process = [] { std::_Exit(0); };
  updater::UpdateManager manager(argv[3], config);
  shell::HeadlessShell shell;
  const auto failed = [&](const std::string& why) {
    append(record, "failed: " + why);
    return 1;
  };
  auto offered = manager.check_for_updates(shell, true);
  if (!offered) return failed(offered.error());
  if (!*offered) return failed("no newer version offered");
  if (auto done = manager.download_update(shell); !done) return failed(done.error());
  auto installed = manager.install_update(shell);
  return failed(installed ? "the process did not end" : installed.error());
}
