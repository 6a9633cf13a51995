// The application's start in miniature, then one address opened as the shell opens it, so that
// the desktop's program for it is started from a process that made its private temporary folder.
// Prints that folder.
//   open_url_probe <url>
#include <gtk/gtk.h>

#include <iostream>

#include "app/run.h"
#include "shell/dialogs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: open_url_probe url\n";
    return 2;
  }
  auto paths = corvel::support::resolve_paths();
  const corvel::service::ServerTempDir temp = corvel::app::choose_temp_folder(paths);
  if (!temp || !*temp) {
    std::cerr << "no private temporary folder\n";
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display\n";
    return 1;
  }
  if (auto opened = corvel::shell::open_uri(nullptr, argv[1]); !opened) {
    std::cerr << opened.error() << '\n';
    return 1;
  }
  std::cout << (*temp)->string() << std::flush;
  return 0;
}
