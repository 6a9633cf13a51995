// corvel-voice-exchange A B: swaps the two folders in one step, so that a replacement interrupted
// at any moment leaves a whole tree at both names.
#include <fcntl.h>
#include <stdio.h>  // renameat2

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER FOLDER\n", argv[0]);
    return 2;
  }
  if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
    std::fprintf(stderr, "cannot exchange %s and %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
