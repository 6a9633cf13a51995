#include "history/history_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "history/history_db_state.h"
#include "history/schema.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/private_files.h"

namespace corvel::history {

namespace {

// A record waits as "processing" only for a tail of the running application; one left by an
// earlier run will never get it, so it is completed with the text it has.
void settle_unfinished_records(sqlite::Connection& db) {
  auto settled =
      db.execute_batch("UPDATE records SET status = 'completed' WHERE status = 'processing'");
  if (!settled)
    log::warn(log::target::kHistory, "Failed to settle unfinished records: {}", settled.error());
}

}  // namespace

HistoryDb::HistoryDb(std::unique_ptr<State> state) : state_(std::move(state)) {}

HistoryDb::~HistoryDb() = default;

Result<std::shared_ptr<HistoryDb>> HistoryDb::open(const support::Paths& paths) {
  if (paths.data_dir.empty()) return fail("Could not find application data directory");
  const std::filesystem::path folder = paths.app_data_dir();

  if (auto made = support::create_private_folders(folder); !made) {
    return fail("Failed to create data directory: " + made.error());
  }
  // Created here with mode 0600 so the library (and its journal files, which copy the mode) never
  // makes it readable by others.
  const std::filesystem::path file = folder / "history.db";
  const int fd = support::open_private_file(file, O_RDWR | O_CREAT);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }

  auto connection = sqlite::Connection::open(file);
  if (!connection) return fail("Failed to open database: " + connection.error());
  auto newer = newer_schema(*connection);
  if (!newer) return std::move(newer).take_error();
  if (*newer) {
    // Read as it is; a write could break what the newer version relies on.
    log::warn(log::target::kHistory, "{}", **newer);
    connection->refuse_writes(std::move(**newer));
  } else {
    if (auto schema = apply_schema(*connection); !schema) return std::move(schema).take_error();
    settle_unfinished_records(*connection);
  }

  auto state = std::make_unique<State>(std::move(*connection));
  return std::shared_ptr<HistoryDb>(new HistoryDb(std::move(state)));
}

}  // namespace corvel::history
