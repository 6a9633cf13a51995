#include "support/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "support/utf8.h"

namespace corvel {

namespace {

// Builds the document through nlohmann's SAX interface, so that a key can be checked against the
// object it is about to join; the default parser silently keeps the last of two equal keys.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Json& object = *open_.back();
    if (object.contains(name)) {
      error_ = "duplicate field `" + name + "`";
      return false;
    }
    slot_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  // Places a value where the parser is: the root, the end of the open array, or the slot of the
  // key just read. Returns where it now lives.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;  // the containers being filled, innermost last
  Json* slot_ = nullptr;     // the member of the key just read
  std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  StrictBuilder builder;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
  } catch (const nlohmann::json::exception& ex) {
    return fail(ex.what());
  }
  return builder.take_root();
}

Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, widened to the double it spells: nlohmann
  // writes doubles in their shortest round-trip form, so that text is what gets dumped.
  // from_chars rather than strtod: the GTK shell sets the user's locale, which may use a comma.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double widened = 0;
  std::from_chars(text, end, widened);
  return widened;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  bool ascii = true;
  std::size_t copied = 0;  // bytes of `text` already in `out`
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      ascii = false;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(copied, at - copied));
    copied = at + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.substr(copied));
  out += '"';
  // Broken UTF-8 is rare: nlohmann's own replacement writes it as dump_json does.
  if (!ascii && !utf8::is_valid(text)) {
    out.resize(start);
    out += dump_json(Json(std::string(text)));
  }
}

void append_json_integer(std::string& out, std::int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own number writer, so that the text is what dump_json writes.
  char text[64];
  out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, value));
}

}  // namespace corvel
