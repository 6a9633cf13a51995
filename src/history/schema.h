#pragma once
// Brings a history database of any earlier layout up to the current one; never drops anything.
// A file of a later layout is told apart, so that it can be left as it is.
#include <optional>
#include <string>

#include "history/sqlite/connection.h"
#include "support/result.h"

namespace corvel::history {

// The layout this version writes, kept in the file's user_version. 1: the full-text index holds
// every record (files before it may hold an index created empty over their records).
inline constexpr int kSchemaVersion = 1;

// Why this version must not write to the file: its user_version is higher than kSchemaVersion,
// or one of the tables this version writes has a column it does not know. None when it may.
Result<std::optional<std::string>> newer_schema(sqlite::Connection& connection);

// The schema batch, the column migrations and the chat tables, in that order; then, for a file
// of an earlier version, the full-text index is rebuilt from the records and the version set.
Result<void> apply_schema(sqlite::Connection& connection);

}  // namespace corvel::history
