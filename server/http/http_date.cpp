/*
 * Converts between instants in whole seconds and the text of HTTP dates. Writing clamps the
 * instant to the years 0 to 9999, splits it into a day number and a second of the day, and fills
 * fixed positions. Reading tries three layouts in turn, each with a new reader, and the first that
 * fits goes through one shared range check before it becomes an instant. Both directions rest on
 * the same pair of day-number conversions, whose years begin in March.
 */
#include "server/http/http_date.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace site {
namespace {

constexpr std::array<std::string_view, 7> shortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t secondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it shifts no other month.
  year -= month <= 2;
  // Rounds down for negative years too: year -1 gives -400 / 400 = -1, where plain division would
  // give 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // The 153 term yields the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years always hold 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that 365 divides evenly. Day 1460, the first leap day of the era,
  // becomes 1459 and stays in year 3 instead of opening year 4.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 / 153
  // = 1, April.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

constexpr bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// The year is written with four digits, which sets both bounds; the last one is 23:59:59 on its
// day.
constexpr std::int64_t firstWritableSecond = daysFromCivil(0, 1, 1) * secondsPerDay;
constexpr std::int64_t lastWritableSecond = daysFromCivil(9999, 12, 31) * secondsPerDay + secondsPerDay - 1;

// The value must be below 100, or the first character is no longer a digit.
void putTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// A forward-only reader over the date text; every step fails softly.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  // Moves on only after a match, so a caller can try alternatives at the same position. pos_ never
  // passes the end, which substr requires.
  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // Index of the name that the text continues with, or -1.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) return static_cast<int>(i);
    return -1;
  }

  // Exactly `count` decimal digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The position moves only once every digit has been accepted.
    pos_ += count;
    return value;
  }

  bool peekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct DateFields {
  std::int64_t year = 0;
  unsigned month = 0;  // 1-12
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// "HH:MM:SS"
bool readClock(DateReader& in, DateFields& f) {
  auto hour = in.digits(2);
  if (!hour || !in.literal(":")) return false;
  auto minute = in.digits(2);
  if (!minute || !in.literal(":")) return false;
  auto second = in.digits(2);
  if (!second) return false;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return true;
}

bool readMonth(DateReader& in, DateFields& f) {
  const int month = in.name(monthNames);
  if (month < 0) return false;
  f.month = static_cast<unsigned>(month) + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, DateFields& f) {
  DateReader in(text);
  // The weekday only has to be one of the names; the instant is computed from the date alone.
  if (in.name(shortDayNames) < 0 || !in.literal(", ")) return false;
  auto day = in.digits(2);
  if (!day || !in.literal(" ") || !readMonth(in, f) || !in.literal(" ")) return false;
  auto year = in.digits(4);
  if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" GMT")) return false;
  f.day = *day;
  f.year = *year;
  return in.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool readRfc850(std::string_view text, DateFields& f) {
  DateReader in(text);
  if (in.name(longDayNames) < 0 || !in.literal(", ")) return false;
  auto day = in.digits(2);
  if (!day || !in.literal("-") || !readMonth(in, f) || !in.literal("-")) return false;
  auto year = in.digits(2);
  if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" ")) return false;
  // Other zone names would need a zone table to be read correctly; such dates
  // are treated as unreadable rather than misread.
  if (!(in.literal("GMT") || in.literal("UTC") || in.literal("UT"))) return false;
  f.day = *day;
  // Two-digit years from 69 up fall in the 1900s, the others in the 2000s: 94 is 1994, 68 is 2068.
  f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  // No text may follow the zone. This is why UTC is tried before UT, which would match its start
  // and leave the C over.
  return in.atEnd();
}

// "Sun Nov  6 08:49:37 1994", also "Sun Nov 6 ..." and "Sun Nov 06 ..."
bool readAsctime(std::string_view text, DateFields& f) {
  DateReader in(text);
  if (in.name(shortDayNames) < 0 || !in.literal(" ") || !readMonth(in, f) || !in.literal(" ")) return false;
  // A second blank stands for the missing tens digit, so the day after it is a single digit.
  const bool padded = in.literal(" ");
  auto day = in.digits(1);
  if (!day) return false;
  // The peek guarantees that the second read succeeds, so its result can be used unchecked.
  if (!padded && in.peekDigit()) day = *day * 10 + *in.digits(1);
  if (!in.literal(" ") || !readClock(in, f) || !in.literal(" ")) return false;
  auto year = in.digits(4);
  if (!year) return false;
  f.day = *day;
  f.year = *year;
  return in.atEnd();
}

// Expects a month from 1 to 12, which a successful readMonth ensures; the other fields are checked
// here before any arithmetic.
std::optional<std::chrono::sys_seconds> toInstant(const DateFields& f) {
  // Second 60 is a leap second; it reads as the first second of the next minute.
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  // For 1994-11-06 08:49:37 this is day 9075, and 9075 * 86400 + 31777 = 784111777 seconds.
  const std::int64_t days = daysFromCivil(f.year, f.month, f.day);
  return std::chrono::sys_seconds(std::chrono::seconds(days * secondsPerDay + f.hour * 3600 + f.minute * 60 + f.second));
}

}  // namespace

// Writes exactly 29 characters and no terminating null; the caller provides the room.
void formatHttpDate(std::chrono::sys_seconds time, char* out) {
  std::int64_t seconds = time.time_since_epoch().count();
  if (seconds < firstWritableSecond) seconds = firstWritableSecond;
  if (seconds > lastWritableSecond) seconds = lastWritableSecond;

  std::int64_t days = seconds / secondsPerDay;
  std::int64_t secondOfDay = seconds % secondsPerDay;
  // Division rounds toward zero, so instants before 1970 need a correction: second -1 gives day 0
  // and remainder -1, which become day -1 and second 86399.
  if (secondOfDay < 0) {
    secondOfDay += secondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days % 7) + 11) % 7;

  // The remainder lies between -6 and 6, so adding 11 keeps it positive and puts day 0 at index 4,
  // Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  const std::string_view dayName = shortDayNames[static_cast<std::size_t>(weekday)];
  const std::string_view monthName = monthNames[date.month - 1];
  // The clamp above keeps the year within 0 to 9999, so the cast loses nothing and both halves fit
  // two digits.
  const auto year = static_cast<unsigned>(date.year);
  const auto clock = static_cast<unsigned>(secondOfDay);

  out[0] = dayName[0];
  out[1] = dayName[1];
  out[2] = dayName[2];
  out[3] = ',';
  out[4] = ' ';
  putTwoDigits(out + 5, date.day);
  out[7] = ' ';
  out[8] = monthName[0];
  out[9] = monthName[1];
  out[10] = monthName[2];
  out[11] = ' ';
  putTwoDigits(out + 12, year / 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, clock / 3600);
  out[19] = ':';
  // For second 31777 of the day: 31777 / 60 = 529, and 529 % 60 = 49 minutes.
  putTwoDigits(out + 20, clock / 60 % 60);
  out[22] = ':';
  putTwoDigits(out + 23, clock % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string formatHttpDate(std::chrono::sys_seconds time) {
  // The string gets its full length first, because the writer fills existing characters and
  // appends none.
  std::string text(httpDateLength, '\0');
  formatHttpDate(time, text.data());
  return text;
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  DateFields fields;
  // Once a layout fits, its result is final: a date out of range is refused without trying the
  // others.
  if (readImfFixdate(text, fields)) return toInstant(fields);
  // A failed attempt may already have stored a month or a time, so the next one starts from
  // cleared fields.
  fields = {};
  if (readRfc850(text, fields)) return toInstant(fields);
  fields = {};
  if (readAsctime(text, fields)) return toInstant(fields);
  return std::nullopt;
}

}  // namespace site
