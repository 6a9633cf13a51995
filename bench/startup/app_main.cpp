// The application as shipped, with the start-up benchmark's paint probe in front.
#include "app/run.h"
#include "startup/paint_probe.h"

int main() {
  corvel::bench::install_paint_probe();
  return corvel::app::run();
}
