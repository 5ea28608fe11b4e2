#include "http/http_date.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>

namespace tamso::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// The three forms, in the notation of strptime, which the Windows C library lacks; the fields
// are read as glibc's strptime reads them, so both systems accept the same dates.
constexpr std::array<std::string_view, 3> kForms = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
    "%a, %d-%b-%y %H:%M:%S GMT",  // RFC 850
    "%a %b %d %H:%M:%S %Y",       // asctime, whose day may start with a space
};

struct DateFields {
  int year = 1900;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

void skipSpaces(std::string_view& rest) {
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
}

bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The position (from 1) of the name, in full or its first three letters, that `rest` starts with.
template <size_t count>
int readName(std::string_view& rest, const std::array<std::string_view, count>& names) {
  for (size_t index = 0; index < count; ++index) {
    for (std::string_view form : {names[index], names[index].substr(0, 3)}) {
      if (!startsWithAnyCase(rest, form)) continue;
      rest.remove_prefix(form.size());
      return static_cast<int>(index) + 1;
    }
  }
  return 0;
}

// A number of at most `digits` digits after any spaces, within [low, high]; -1 when there is none.
int readNumber(std::string_view& rest, int digits, int low, int high) {
  skipSpaces(rest);
  int value = 0;
  int read = 0;
  for (; read < digits && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())); ++read) {
    value = value * 10 + (rest.front() - '0');
    rest.remove_prefix(1);
  }
  return read > 0 && value >= low && value <= high ? value : -1;
}

bool readField(char field, std::string_view& rest, DateFields& date) {
  int value = 0;
  switch (field) {
    case 'a':
      return readName(rest, kDays) > 0;  // the weekday follows from the date
    case 'b':
      return (date.month = readName(rest, kMonths)) > 0;
    case 'd':
      return (date.day = readNumber(rest, 2, 1, 31)) >= 0;
    case 'Y':
      return (date.year = readNumber(rest, 4, 0, 9999)) >= 0;
    case 'y':
      // Two digits: 69 to 99 are the 1900s, the rest the 2000s.
      value = readNumber(rest, 2, 0, 99);
      if (value < 0) return false;
      date.year = value + (value < 69 ? 2000 : 1900);
      return true;
    case 'H':
      return (date.hour = readNumber(rest, 2, 0, 23)) >= 0;
    case 'M':
      return (date.minute = readNumber(rest, 2, 0, 59)) >= 0;
    case 'S':
      return (date.second = readNumber(rest, 2, 0, 61)) >= 0;
    default:
      return false;
  }
}

// `text` read whole by `form`, where a space stands for any run of spaces.
std::optional<DateFields> readDate(std::string_view text, std::string_view form) {
  DateFields date;
  for (size_t at = 0; at < form.size(); ++at) {
    if (form[at] == ' ') {
      skipSpaces(text);
    } else if (form[at] == '%') {
      if (!readField(form[++at], text, date)) return std::nullopt;
    } else if (text.empty() || text.front() != form[at]) {
      return std::nullopt;
    } else {
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return date;
}

// A day past the month's end runs on into the next month, as timegm has it.
std::time_t secondsSinceEpoch(const DateFields& date) {
  using namespace std::chrono;
  sys_days day = year{date.year} / month{static_cast<unsigned>(date.month)} / std::chrono::day{1};
  day += days{date.day - 1};
  auto moment = day + hours{date.hour} + minutes{date.minute} + seconds{date.second};
  return static_cast<std::time_t>(moment.time_since_epoch().count());
}

// `value` in decimal, zero-padded to `width` characters as printf's "%0*d" does.
void appendNumber(std::string& out, int value, size_t width) {
  if (value < 0 && width > 0) {
    out += '-';
    value = -value;
    --width;
  }
  std::array<char, 12> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  auto count = static_cast<size_t>(end - digits.data());
  if (count < width) out.append(width - count, '0');
  out.append(digits.data(), count);
}

}  // namespace

// Written out rather than by strftime, whose names follow the C library's locale, and without
// printf, which was a noticeable part of serving a small file.
std::string formatHttpDate(std::time_t time) {
  using namespace std::chrono;
  sys_seconds moment{seconds{time}};
  sys_days day = floor<days>(moment);
  year_month_day date{day};
  hh_mm_ss clock{moment - day};
  std::string text;
  text.reserve(29);
  text.append(kDays[weekday{day}.c_encoding()].substr(0, 3)).append(", ");
  appendNumber(text, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  text.append(" ").append(kMonths[static_cast<unsigned>(date.month()) - 1].substr(0, 3)).append(" ");
  appendNumber(text, static_cast<int>(date.year()), 4);
  text += ' ';
  appendNumber(text, static_cast<int>(clock.hours().count()), 2);
  text += ':';
  appendNumber(text, static_cast<int>(clock.minutes().count()), 2);
  text += ':';
  appendNumber(text, static_cast<int>(clock.seconds().count()), 2);
  text.append(" GMT");
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  for (std::string_view form : kForms) {
    if (auto date = readDate(text, form)) return secondsSinceEpoch(*date);
  }
  return std::nullopt;
}

}  // namespace tamso::http
