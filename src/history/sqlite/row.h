#pragma once
// Reads the columns of the current row of a Query into plain values, keeping the first column
// error, so a row maps to a struct in one expression per field and is checked once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/sqlite/statement.h"
#include "support/result.h"

namespace corvel::history::sqlite {

class Row {
 public:
  explicit Row(const Query& query) : query_(query) {}

  std::string text(int column) { return take(query_.text(column)); }
  std::optional<std::string> optional_text(int column) { return take(query_.optional_text(column)); }
  // Borrowed texts, valid until the query steps on.
  std::string_view text_view(int column) { return take(query_.text_view(column)); }
  std::optional<std::string_view> optional_text_view(int column) {
    if (query_.is_null(column)) return std::nullopt;
    return text_view(column);
  }
  std::int64_t int64(int column) { return take(query_.int64(column)); }
  std::int32_t int32(int column) { return take(query_.int32(column)); }
  double real(int column) { return take(query_.real(column)); }
  // An integer column holding 0 or 1; any value other than 0 counts as true.
  bool flag(int column) { return int32(column) != 0; }

  // The first column that could not be read as its type, if any.
  Result<void> status() const { return error_ ? Result<void>(*error_) : success(); }

 private:
  template <class T>
  T take(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value).take_error();
    return T{};
  }

  const Query& query_;
  std::optional<Error> error_;
};

}  // namespace corvel::history::sqlite
