#pragma once
// Brings a history database of any earlier layout up to the current one; never drops anything.
#include "history/sqlite/connection.h"
#include "support/result.h"

namespace corvel::history {

// The schema batch, the column migrations and the chat tables, in that order.
Result<void> apply_schema(sqlite::Connection& connection);

}  // namespace corvel::history
