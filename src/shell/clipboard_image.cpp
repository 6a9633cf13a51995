/*
 * Fetches the clipboard's image away from the main thread: read_clipboard_image spawns a task that
 * runs read_image, then posts the outcome back for `done`. read_image lists the offered types,
 * picks one and transfers it.
 */
#include "shell/clipboard_image.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "runtime/task.h"
#include "shell/main_thread.h"
#include "x11/selection_reader.h"

namespace corvel::shell {

namespace {

Result<Json> read_image(std::chrono::milliseconds budget, std::size_t max_bytes) {
  // Fixed once, so time spent listing the types is taken from the transfer.
  const auto deadline = x11::SelectionReader::Clock::now() + budget;
  auto reader = x11::SelectionReader::open("CLIPBOARD");
  if (!reader) return fail("Failed to get the clipboard: no display");
  auto targets = reader->targets(deadline);
  if (!targets) return fail(kImageNotInTime);
  // Points into *targets, which must stay alive and unchanged until the URL is built. From bmp,
  // png the loop picks png; from bmp, jpeg it keeps bmp.
  const std::string* chosen = nullptr;
  for (const std::string& target : *targets) {
    if (target == "image/png") {
      chosen = &target;
      break;
    }
    if (!chosen && target.starts_with("image/")) chosen = &target;
  }
  if (!chosen) return Json(nullptr);
  x11::SelectionRead read = reader->read(*chosen, deadline, max_bytes);
  switch (read.outcome) {
    case x11::ReadOutcome::TimedOut: return fail(kImageNotInTime);
    case x11::ReadOutcome::TooLarge:
      return fail(fmt::format("The clipboard's image is larger than {} MiB", max_bytes / (1024 * 1024)));
    // A refusal counts as no image, not as an error.
    case x11::ReadOutcome::Refused: return Json(nullptr);
    case x11::ReadOutcome::Read: break;
  }
  const std::string& bytes = read.form->bytes;
  if (bytes.empty()) return Json(nullptr);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string url = "data:" + *chosen + ";base64," + encoded;
  g_free(encoded);
  return Json(std::move(url));
}

}  // namespace

void read_clipboard_image(std::chrono::milliseconds budget, std::size_t max_bytes, DialogDone done) {
  // Here `done` runs before this function returns.
  if (!gdk_display_get_default()) return done(fail("Failed to get the clipboard: no display"));
  runtime::spawn("clipboard-image", [budget, max_bytes, done = std::move(done)](std::stop_token) {
    // Copies of the posted closure share this one answer, which `done` empties, so it may run only
    // once.
    auto answer = std::make_shared<Result<Json>>(read_image(budget, max_bytes));
    main_thread::post([done, answer] { done(std::move(*answer)); });
  });
}

}  // namespace corvel::shell
