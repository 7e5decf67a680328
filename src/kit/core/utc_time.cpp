/*
 * Converts between seconds since 1970 and "YYYY-MM-DDThh:mm:ssZ" using civil-date arithmetic.
 * Years are counted from March, so the leap day falls at the end of the year, and dates are
 * grouped in 400-year eras of 146097 days. All arithmetic is unsigned, so only dates from 1970 on
 * are handled.
 */
#include "core/utc_time.h"

#include <cstdio>
#include <string>

namespace tandrel::kit {

std::string UtcTimeText(std::uint64_t seconds) {
    // Days to a civil date in the proleptic Gregorian calendar.
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds % 86400;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For seconds = 0: z = 719468, era
    // = 4, dayOfEra = 135080.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t dayOfEra = z - era * 146097;
    // Removes the era's leap days before dividing by 365. With dayOfEra 135080: (135080 - 92 + 3 -
    // 0) / 365 gives 369.
    const std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Index 0 is March. Each five months from March span 153 days, so dayOfYear 306 gives index
    // 10, which is January, and day 1.
    const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the next civil year: 369 + 1600 + 1 gives 1970.
    const std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // 128 bytes holds the text even for the widest 64-bit year.
    char text[128];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(rest / 3600),
                  static_cast<unsigned long long>(rest / 60 % 60),
                  static_cast<unsigned long long>(rest % 60));
    return text;
}

std::optional<std::uint64_t> ParseUtcTime(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;
    int consumed = 0;
    const std::string copy(text);
    // %n records how many characters were read. Requiring that to equal the whole length rejects
    // trailing text, and the final %c must be 'Z'.
    if (std::sscanf(copy.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c%n", &year, &month, &day, &hour,
                    &minute, &second, &zone, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != copy.size() || zone != 'Z' || year < 1970 ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Days from a civil date, the inverse of UtcTimeText's.
    const std::uint64_t y = year - (month <= 2 ? 1 : 0);
    const std::uint64_t era = y / 400;
    const std::uint64_t yearOfEra = y - era * 400;
    // Counting from March: March gives day - 1, and January gives (153 * 10 + 2) / 5 + day - 1,
    // which is 306 for day 1.
    const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01: era 4, dayOfEra 135080, and 584388 + 135080 - 719468 = 0. Rejecting years
    // before 1970 keeps this subtraction from wrapping.
    const std::uint64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace tandrel::kit
