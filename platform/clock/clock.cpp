/*
 * Supplies the process's local time, either from the system clock or from a fixed time set by
 * SetFixedTime or by the NORIX_FIXED_TIME environment variable. One function-local FixedTime,
 * built on the first call to Now, SetFixedTime or ClearFixedTime, reads the variable once and
 * holds the override behind a mutex. Now returns the override when one is set and otherwise reads
 * CLOCK_REALTIME through localtime_r. ParseLocalTime and ToCalendarTime convert between the text
 * form, LocalTime and the mktime count.
 */
#include "platform/clock/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform {

namespace {

// The variable is read only in this constructor, so later changes to it in the same process are
// ignored. Unparsable text leaves `time` empty, so the clock runs after the warning.
struct FixedTime {
    std::mutex mutex;
    std::optional<LocalTime> time;

    FixedTime() {
        if (const char* text = std::getenv("NORIX_FIXED_TIME")) {
            time = ParseLocalTime(text);
            if (!time)
                std::fprintf(stderr, "NORIX_FIXED_TIME: \"%s\" is not a time YYYY-MM-DD hh:mm:ss.mmm; the clock runs\n",
                             text);
        }
    }
};

FixedTime& Fixed() {
    // A function-local static is initialized once even when several threads make the first call at
    // the same moment.
    static FixedTime fixed;
    return fixed;
}

}  // namespace

LocalTime Now() {
    {
        FixedTime& fixed = Fixed();
        // The lock is scoped to this block, so it is released before the system clock is read.
        std::lock_guard<std::mutex> lock(fixed.mutex);
        if (fixed.time) return *fixed.time;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    // tm_year counts from 1900 and tm_mon from 0; nanoseconds are truncated to milliseconds, so
    // 999,999,999 ns gives 999.
    return LocalTime{tm.tm_year + 1900,        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     int(ts.tv_nsec / 1000000)};
}

void SetFixedTime(const LocalTime& time) {
    FixedTime& fixed = Fixed();
    std::lock_guard<std::mutex> lock(fixed.mutex);
    fixed.time = time;
}

void ClearFixedTime() {
    FixedTime& fixed = Fixed();
    std::lock_guard<std::mutex> lock(fixed.mutex);
    fixed.time.reset();
}

std::optional<LocalTime> ParseLocalTime(std::string_view text) {
    const std::string s(text);
    LocalTime t;
    int consumed = 0;
    // %n records the characters consumed so far and is not counted in the result, hence 6. For
    // "2013-05-06 23:59:59.999", consumed is 19 and s[19] is the dot.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                    &consumed) != 6)
        return std::nullopt;
    // When the text ends right after the seconds, s[consumed] is std::string's terminating NUL, so
    // this test is false and no millisecond part is read.
    if (s[consumed] == '.') {
        // Exactly three digits: ".5" would otherwise read as 5 ms rather than 500.
        const std::string_view ms = std::string_view(s).substr(consumed + 1);
        if (ms.size() != 3 || !std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        t.millisecond = (ms[0] - '0') * 100 + (ms[1] - '0') * 10 + (ms[2] - '0');
        // One dot plus three digits: 19 + 4 = 23, the full length of the example.
        consumed += 4;
    }
    // Any text left after the seconds or milliseconds, such as a trailing "x", makes the whole
    // parse fail.
    if (size_t(consumed) != s.size()) return std::nullopt;
    // Day is checked only against 31 whatever the month, and second may be 60 to admit a leap
    // second.
    const bool valid = t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour >= 0 && t.hour <= 23 &&
                       t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60 && t.millisecond >= 0 &&
                       t.millisecond <= 999;
    return valid ? std::optional<LocalTime>(t) : std::nullopt;
}

std::time_t ToCalendarTime(const LocalTime& time) {
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace platform
