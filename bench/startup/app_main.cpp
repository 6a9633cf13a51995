// The application as shipped, with the start-up benchmark's launch probe in front.
#include "app/run.h"
#include "startup/launch_probe.h"

int main() {
  corvel::bench::install_launch_probe();
  return corvel::app::run();
}
