// Runs with NORIX_FIXED_TIME=2013-05-06 23:59:59.999.
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

// Passes only when the environment value was parsed on the first call to Now.
TEST(ClockEnvironment, FixedTimeFromTheEnvironment) {
    EXPECT_EQ(platform::Now(), (platform::LocalTime{2013, 5, 6, 23, 59, 59, 999}));
}
