// The one clock of the process. Everything that needs the local date and time (log lines, BCD
// dates on cards, file names) asks Now(), so tests can fix the time.
//
// A fixed time comes from SetFixedTime() or, for a whole process, from the environment variable
// NORIX_FIXED_TIME="YYYY-MM-DD hh:mm:ss.mmm" (read on first use).
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace platform {

struct LocalTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    bool operator==(const LocalTime&) const = default;
};

// The local time with milliseconds, or the fixed time when one is set.
LocalTime Now();

// The calendar count (std::mktime) of a local time, daylight saving decided by the C library;
// -1 when it cannot be represented.
std::time_t ToCalendarTime(const LocalTime& time);

// Fixes the time that Now() returns until ClearFixedTime().
void SetFixedTime(const LocalTime& time);
void ClearFixedTime();

// Reads "YYYY-MM-DD hh:mm:ss" with an optional ".mmm" (three digits); nothing when the text is
// malformed.
std::optional<LocalTime> ParseLocalTime(std::string_view text);

}  // namespace platform
