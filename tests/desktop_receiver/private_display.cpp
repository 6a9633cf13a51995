#include "desktop_receiver/private_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvel::testing {

PrivateDisplay::PrivateDisplay(const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // -noreset: each check opens and closes its own connection, and a server resetting after the
  // last client leaves refuses the next one for a moment. Made before the fork: the child may
  // only exec.
  std::vector<std::string> words = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  // Xvfb writes the number and its newline in two writes: read up to the newline.
  std::string number;
  char byte = 0;
  while (read(fds[0], &byte, 1) == 1 && byte != '\n') number += byte;
  close(fds[0]);
  if (byte == '\n' && !number.empty()) display_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace corvel::testing
