#include "history/history_db.h"

#include <filesystem>
#include <system_error>

#include "history/history_db_state.h"
#include "history/schema.h"
#include "support/paths.h"

namespace corvel::history {

HistoryDb::HistoryDb(std::unique_ptr<State> state) : state_(std::move(state)) {}

HistoryDb::~HistoryDb() = default;

Result<std::shared_ptr<HistoryDb>> HistoryDb::open(const support::Paths& paths) {
  if (paths.data_dir.empty()) return fail("Could not find application data directory");
  const std::filesystem::path folder = paths.app_data_dir();

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("Failed to create data directory: " + error.message());

  auto connection = sqlite::Connection::open(folder / "history.db");
  if (!connection) return fail("Failed to open database: " + connection.error());
  if (auto schema = apply_schema(*connection); !schema) return std::move(schema).take_error();

  auto state = std::make_unique<State>(std::move(*connection));
  return std::shared_ptr<HistoryDb>(new HistoryDb(std::move(state)));
}

}  // namespace corvel::history
