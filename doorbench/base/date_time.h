// Date and time texts of the tool, from the process clock.
#pragma once

#include "platform/clock/clock.h"

#include <QString>

namespace doorbench {

// Formats by the pattern letters yyyy, yy, mm (month), dd, hh, nn (minutes), ss; every other
// character is copied. "yyyy-mm-dd hh:nn:ss" gives "2015-03-05 09:04:07".
QString FormatDateTime(const QString& pattern, const platform::LocalTime& time);

// The local date and time now (the process clock, which tests can fix).
inline platform::LocalTime Now() { return platform::Now(); }

}  // namespace doorbench
