#pragma once
// A prepared statement and one run of it. Binding is by 1-based position; columns are read by
// 0-based index with type checks, so a value of the wrong storage class is an error, not a
// silent conversion.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

struct sqlite3_stmt;

namespace corvel::history::sqlite {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Borrows a cached statement for one run; resets it and clears its bindings when it ends.
class Query {
 public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
  Query(Query&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  ~Query();

  // Binds the values to ?1, ?2, ... in order. A std::nullopt (or an empty optional) binds NULL.
  template <class... Values>
  Result<void> bind(const Values&... values) {
    int position = 0;
    Result<void> outcome;
    auto bind_next = [&](const auto& value) {
      if (outcome) outcome = bind_one(++position, value);
    };
    (bind_next(values), ...);
    return outcome;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();

  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  // The same, borrowed from the statement: valid until the next step or the end of the Query.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::int32_t> int32(int column) const;
  // An INTEGER value reads as a float too.
  Result<double> real(int column) const;

 private:
  Result<void> bind_one(int position, std::string_view value);
  Result<void> bind_one(int position, const std::string& value) {
    return bind_one(position, std::string_view(value));
  }
  Result<void> bind_one(int position, const char* value) {
    return bind_one(position, std::string_view(value));
  }
  Result<void> bind_one(int position, std::int64_t value);
  Result<void> bind_one(int position, std::int32_t value) {
    return bind_one(position, static_cast<std::int64_t>(value));
  }
  Result<void> bind_one(int position, double value);
  Result<void> bind_one(int position, std::nullopt_t);
  template <class T>
  Result<void> bind_one(int position, const std::optional<T>& value) {
    return value ? bind_one(position, *value) : bind_one(position, std::nullopt);
  }

  Error column_type_error(int column) const;
  Result<void> checked(int code) const;

  sqlite3_stmt* statement_;
};

}  // namespace corvel::history::sqlite
