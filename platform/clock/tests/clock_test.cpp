/*
 * Checks that a time set in code holds until it is cleared, that a malformed NORIX_FIXED_TIME is
 * reported by name while the clock keeps running, and which texts ParseLocalTime accepts or
 * refuses.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using platform::LocalTime;

TEST(Clock, FixedTimeHoldsUntilCleared) {
    const LocalTime t{2013, 5, 6, 7, 8, 9, 10};
    platform::SetFixedTime(t);
    EXPECT_EQ(platform::Now(), t);
    EXPECT_EQ(platform::Now(), t);
    platform::ClearFixedTime();

    // Only the year is compared, because the two clock reads happen at slightly different moments.
    const std::time_t before = std::time(nullptr);
    const LocalTime now = platform::Now();
    std::tm tm{};
    localtime_r(&before, &tm);
    EXPECT_EQ(now.year, tm.tm_year + 1900);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
}

// The setting is read once per process: the check runs in a process of its own.
TEST(ClockDeathTest, AFixedTimeSettingThatDoesNotParseIsReportedByName) {
    // The threadsafe style starts a fresh process for the child, so its FixedTime reads the
    // variable set inside the block and not a copy already built by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 shows the bad setting does not stop the program; the pattern is matched against
    // the child's stderr.
    EXPECT_EXIT(
        {
            setenv("NORIX_FIXED_TIME", "2013-13-06 23:59", 1);
            platform::Now();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "NORIX_FIXED_TIME: \"2013-13-06 23:59\" is not a time YYYY-MM-DD hh:mm:ss.mmm");
}

TEST(Clock, ParsesItsTextForm) {
    EXPECT_EQ(platform::ParseLocalTime("2013-05-06 23:59:59.999"), (LocalTime{2013, 5, 6, 23, 59, 59, 999}));
    EXPECT_EQ(platform::ParseLocalTime("2013-05-07 00:00:01"), (LocalTime{2013, 5, 7, 0, 0, 1, 0}));
    EXPECT_EQ(platform::ParseLocalTime("2013-05-07 00:00:01.050"), (LocalTime{2013, 5, 7, 0, 0, 1, 50}));
    // The refused cases are empty text, a missing time, month 13, hour 24, trailing text, a lone
    // dot, four digits, one digit, a sign, and a space after the dot.
    for (const char* bad : {"", "2013-05-06", "2013-13-06 00:00:00", "2013-05-06 24:00:00", "2013-05-06 00:00:00x",
                            "2013-05-06 00:00:00.", "2013-05-06 00:00:00.1234", "2013-05-06 00:00:00.5",
                            "2013-05-06 00:00:00.-12", "2013-05-06 00:00:00. 12"})
        EXPECT_FALSE(platform::ParseLocalTime(bad).has_value()) << bad;
}
