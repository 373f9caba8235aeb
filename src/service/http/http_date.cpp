/*
 * Formats times as HTTP date text by UTC calendar arithmetic, with fixed English names whatever
 * the locale, and keeps the current second's text per thread for reuse.
 */
#include "http/http_date.h"

#include <cstdio>

namespace helper::http {

std::string FormatHttpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor rounds towards the past, so even for a time before 1970 seconds - day stays within 0 to
  // 86399.
  const sys_seconds seconds = floor<std::chrono::seconds>(when);
  const sys_days day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss time(seconds - day);
  char text[40];
  // c_encoding gives 0 for Sunday, matching kDays, but months count from 1: November is 11 and
  // reads kMonths[10].
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace helper::http

namespace helper::http {

std::string_view CurrentHttpDate() {
  // One cache per thread: no lock on the response path, and the date only
  // changes once a second.
  thread_local std::chrono::system_clock::time_point cached_second{};
  thread_local std::string cached_text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Empty text marks a thread's first call, whatever the clock reads; a clock set back also
  // reformats.
  if (cached_text.empty() || now != cached_second) {
    cached_second = now;
    cached_text = FormatHttpDate(now);
  }
  return cached_text;
}

}  // namespace helper::http
