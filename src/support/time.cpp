/*
 * Converts between system clock moments and RFC 3339 text, and reads the clock as Unix seconds or
 * milliseconds. Parsing runs in two stages: read_fields checks the layout and the ranges of the
 * time and offset with a Reader cursor, then parse_rfc3339 checks the calendar date, shifts the
 * result to UTC and rejects what the clock cannot hold. Failure at either stage gives an empty
 * optional.
 */
#include "support/time.h"

#include <fmt/format.h>

namespace corvel::support {

using namespace std::chrono;

namespace {

// A cursor over RFC 3339 text; every read moves on only when it matches.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }
  // Past the end this gives NUL, which is neither a digit nor a character the parser asks for, so
  // skip and number need no bounds check.
  char peek() const { return at_end() ? '\0' : text_[at_]; }

  bool skip(char expected) {
    if (peek() != expected) return false;
    ++at_;
    return true;
  }
  bool skip_either(char upper, char lower) { return skip(upper) || skip(lower); }

  // Exactly `count` decimal digits.
  bool number(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      if (!is_digit(peek())) return false;
      out = out * 10 + (peek() - '0');
    }
    return true;
  }

  // One or more digits after the decimal point, as nanoseconds; digits past the ninth are read
  // and dropped.
  bool fraction(std::int64_t& nanos) {
    if (!is_digit(peek())) return false;
    nanos = 0;
    int digits = 0;
    for (; is_digit(peek()); ++at_, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (peek() - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 after one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    return true;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

bool read_offset(Reader& reader, int& offset_minutes) {
  if (reader.skip_either('Z', 'z')) {
    offset_minutes = 0;
    return true;
  }
  // Kept before skip moves past it, because the sign is applied only once both numbers are read.
  const char sign = reader.peek();
  if (!reader.skip('+') && !reader.skip('-')) return false;
  int hours = 0, minutes = 0;
  if (!reader.number(2, hours) || !reader.skip(':') || !reader.number(2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  // "-05:30" becomes -(5 * 60 + 30) = -330.
  offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  return true;
}

std::optional<Fields> read_fields(std::string_view text) {
  Reader reader(text);
  Fields f;
  // The chain stops at the first mismatch, so its order is the grammar itself. The closing at_end
  // refuses trailing text.
  const bool layout = reader.number(4, f.year) && reader.skip('-') && reader.number(2, f.month) &&
                      reader.skip('-') && reader.number(2, f.day) && reader.skip_either('T', 't') &&
                      reader.number(2, f.hour) && reader.skip(':') && reader.number(2, f.minute) &&
                      reader.skip(':') && reader.number(2, f.second) &&
                      (!reader.skip('.') || reader.fraction(f.nanos)) &&
                      read_offset(reader, f.offset_minutes) && reader.at_end();
  if (!layout) return std::nullopt;
  // Second 60 is a leap second; it reads as the first second of the next minute.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return f;
}

}  // namespace

std::string to_rfc3339(SystemTime moment) {
  // floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch is day -1 at 23:59:59.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(moment - day)};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) text += fmt::format(".{:09}", nanos);
  return text + "+00:00";
}

std::string now_rfc3339() { return to_rfc3339(system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  const auto f = read_fields(text);
  if (!f) return std::nullopt;
  const year_month_day date{year{f->year}, month{static_cast<unsigned>(f->month)},
                            day{static_cast<unsigned>(f->day)}};
  // Refuses dates such as month 13 or 30 February before they are turned into a day count.
  if (!date.ok()) return std::nullopt;

  // The offset is subtracted to reach UTC: 10:00+02:00 gives 0 - 120 minutes, hence 08:00. Whole
  // seconds hold any four-digit year, so the range check below works on an exact value.
  const seconds since_epoch = sys_days{date}.time_since_epoch() + hours{f->hour} +
                              minutes{f->minute - f->offset_minutes} + seconds{f->second};
  // The clock counts nanoseconds in 64 bits: about 1678 to 2262.
  constexpr auto limit = duration_cast<seconds>(SystemTime::duration::max()) - seconds{1};
  // Has to precede the cast to the clock's finer unit, which could overflow. The second taken off
  // the limit leaves room for the fraction.
  if (since_epoch > limit || since_epoch < -limit) return std::nullopt;
  return SystemTime{duration_cast<SystemTime::duration>(since_epoch) + nanoseconds{f->nanos}};
}

std::int64_t unix_seconds_now() {
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_millis_now() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvel::support
