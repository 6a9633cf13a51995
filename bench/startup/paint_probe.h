#pragma once
// Reports when the application's main page first painted, for the start-up benchmark. Once a
// web view of the process has loaded corvel://localhost/index.html, the page's own
// first-contentful-paint entry is read as wall-clock milliseconds and written as one JSON line
// to the file named by CORVEL_STARTUP_PAINT_FILE; then the process ends at once, as Quit does.
// The first-run page is kept away (answered as skipped), so what paints is the main page.
namespace corvel::bench {

// Call first thing in main, on the main thread, before any web view exists.
void install_paint_probe();

}  // namespace corvel::bench
