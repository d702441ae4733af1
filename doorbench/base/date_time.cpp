/*
 * Expands a date-time pattern by scanning it from left to right. Each letter group it knows is
 * replaced by a zero-padded field of the given time.
 */
#include "doorbench/base/date_time.h"

namespace doorbench {

QString FormatDateTime(const QString& pattern, const platform::LocalTime& time) {
    struct Token {
        const char16_t* letters;
        int value;
        int digits;
    };
    // "yyyy" is tried before "yy", so a four-letter year is not read as two short ones. Case is
    // ignored, so "MM" is the month too.
    const Token tokens[] = {{u"yyyy", time.year, 4}, {u"yy", time.year % 100, 2}, {u"mm", time.month, 2},
                            {u"dd", time.day, 2},    {u"hh", time.hour, 2},       {u"nn", time.minute, 2},
                            {u"ss", time.second, 2}};
    QString out;
    for (qsizetype i = 0; i < pattern.size();) {
        bool matched = false;
        for (const Token& t : tokens) {
            const QString letters = QString::fromUtf16(t.letters);
            if (pattern.mid(i, letters.size()).compare(letters, Qt::CaseInsensitive) == 0) {
                // The width pads but never cuts: year 5 with "yy" gives "05", and a five-digit
                // year with "yyyy" keeps all five digits.
                out += QStringLiteral("%1").arg(t.value, t.digits, 10, QLatin1Char('0'));
                i += letters.size();
                matched = true;
                break;
            }
        }
        // Characters that start no group, such as a lone "y" or "m", are copied one at a time.
        if (!matched) out += pattern[i++];
    }
    return out;
}

}  // namespace doorbench
