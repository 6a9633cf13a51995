#pragma once
// Reading a struct from its JSON form: an object whose known keys are matched exactly (others
// ignored), or an array of its values in field order. The error texts are the reader's
// messages ("missing field `id`", "invalid type: string \"1\", expected f64", "invalid length
// 3, expected struct Segment with 8 elements"). Private to the history module.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/json.h"
#include "support/result.h"

namespace corvel::history::json_form {

// The reader's words for a value it did not expect: "null", "integer `5`", "map", ...
std::string describe(const Json& value);
Error invalid_type(const Json& value, std::string_view expected);

Result<void> read_value(const Json& value, std::string& out);
Result<void> read_value(const Json& value, double& out);
Result<void> read_value(const Json& value, float& out);
Result<void> read_value(const Json& value, std::int64_t& out);
Result<void> read_value(const Json& value, std::int32_t& out);
Result<void> read_value(const Json& value, bool& out);

template <class T, class ReadElement>
Result<std::vector<T>> read_list(const Json& value, ReadElement read_element) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& element : value) {
    Result<T> item = read_element(element);
    if (!item) return std::move(item).take_error();
    items.push_back(std::move(*item));
  }
  return items;
}

template <class T>
Result<void> read_value(const Json& value, std::vector<T>& out) {
  auto items = read_list<T>(value, [](const Json& element) -> Result<T> {
    T item{};
    if (auto read = read_value(element, item); !read) return std::move(read).take_error();
    return item;
  });
  if (!items) return std::move(items).take_error();
  out = std::move(*items);
  return success();
}

// null reads as none; anything else as the inner type.
template <class T>
Result<void> read_value(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return success();
  }
  T inner{};
  if (auto read = read_value(value, inner); !read) return read;
  out = std::move(inner);
  return success();
}

enum class Presence {
  Required,   // missing: "missing field"
  Optional,   // missing from an object: none; the array form must still hold it
  Defaulted,  // missing from either form: the struct's default
};

template <class S>
struct Field {
  const char* key;
  Presence presence;
  std::function<Result<void>(const Json&, S&)> read;
};

template <class S, class M>
Field<S> field(const char* key, Presence presence, M S::*member) {
  return {key, presence, [member](const Json& value, S& target) {
            return read_value(value, target.*member);
          }};
}

// `name` is the type's name as the messages give it ("struct {name}").
template <class S>
Result<S> read_struct(const Json& value, std::string_view name,
                      const std::vector<Field<S>>& fields) {
  S target{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, item] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        if (auto read = fields[i].read(item, target); !read) return std::move(read).take_error();
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return target;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        if (auto read = fields[i].read(value[i], target); !read) return std::move(read).take_error();
      } else if (fields[i].presence != Presence::Defaulted) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements",
                                value.size(), name, fields.size()));
      }
    }
    if (value.size() > fields.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return target;
  }
  return invalid_type(value, fmt::format("struct {}", name));
}

}  // namespace corvel::history::json_form
