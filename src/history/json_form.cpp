/*
 * Reads single JSON values into C++ scalars and words the errors for those that do not fit. The
 * read_value overloads are what the header's templates call for struct fields and list elements;
 * both error helpers take their description of the offending value from describe.
 */
#include "history/json_form.h"

#include <limits>

namespace corvel::history::json_form {
namespace {

// For a value of the right kind but out of range; invalid_type covers the wrong kind.
Error invalid_value(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

template <class Integer>
Result<void> read_integer(const Json& value, Integer& out, std::string_view expected) {
  // Tested first because is_number_integer is also true for unsigned values, and reading a large
  // one as int64 would wrap. For an int32 target, 3000000000 exceeds 2147483647 and fails as
  // "invalid value: integer `3000000000`, expected i32".
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
      return invalid_value(value, expected);
    }
    out = static_cast<Integer>(number);
    return success();
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<Integer>::min() ||
        number > std::numeric_limits<Integer>::max()) {
      return invalid_value(value, expected);
    }
    out = static_cast<Integer>(number);
    return success();
  }
  // Floating-point numbers end here too, so 1.0 is refused even though it is whole.
  return invalid_type(value, expected);
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", dump_json(value));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", dump_json(value));
    // dump_json already supplies the quotes and escapes, so the format adds none.
    case Json::value_t::string: return fmt::format("string {}", dump_json(value));
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Result<void> read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return success();
}

// Integers are accepted as well: 5 reads as 5.0.
Result<void> read_value(const Json& value, double& out) {
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return success();
}

Result<void> read_value(const Json& value, float& out) {
  if (!value.is_number()) return invalid_type(value, "f32");
  // Goes through double and is then rounded to the nearest float, so extra digits are lost without
  // an error.
  out = static_cast<float>(value.get<double>());
  return success();
}

Result<void> read_value(const Json& value, std::int64_t& out) {
  return read_integer(value, out, "i64");
}

Result<void> read_value(const Json& value, std::int32_t& out) {
  return read_integer(value, out, "i32");
}

Result<void> read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return success();
}

}  // namespace corvel::history::json_form
