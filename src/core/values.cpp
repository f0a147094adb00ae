/*
 * Turns calendar dates into seconds plus nanoseconds and back, builds durations, and compares
 * typed values. Dates pass through a day number in which 0001-01-01 is day 0; earlier dates have
 * negative seconds, and rounding down keeps their time of day non-negative. Comparison and
 * equality check the kind first, then only the members that kind uses. The two must agree with
 * each other and with the key comparisons in value_key.h.
 */
#include "core/values.h"

namespace quorvel {
namespace {

// Days since 0001-01-01 of a proleptic Gregorian date, and back
// (the classic era-based civil calendar conversion).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years start in March here, so a leap day falls at the end of its year; January and February
    // count to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March, with 153 days to each five months. 1 January gives (153 * 10 + 2) / 5 =
    // 306, which the final - 306 cancels for year 1, making that date day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 306;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
    z += 306;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365, so that they do not push the last days of a
    // cycle into a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// days_from_civil counts from 0000-01-01; our day 0 is 0001-01-01.
const std::int64_t kDayOf0001 = days_from_civil(1, 1, 1);

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    // Integer division truncates toward zero; stepping down makes -1 / 86400 give -1 instead of 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

BareDateTime BareDateTime::from_parts(const Parts& p) noexcept {
    const std::int64_t days = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kDayOf0001;
    BareDateTime dt;
    dt.seconds = days * kSecondsPerDay + p.hour * 3600 + p.minute * 60 + p.second;
    dt.nanos = p.nanosecond;
    return dt;
}

BareDateTime::Parts BareDateTime::parts() const noexcept {
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    // One second before year 1 has days = -1 and in_day = 86399, which reads as 23:59:59.
    const std::int64_t in_day = seconds - days * kSecondsPerDay;
    Parts p{};
    civil_from_days(days + kDayOf0001, p.year, p.month, p.day);
    p.hour = static_cast<int>(in_day / 3600);
    p.minute = static_cast<int>(in_day / 60 % 60);
    p.second = static_cast<int>(in_day % 60);
    p.nanosecond = nanos;
    return p;
}

BareTimeDelta BareTimeDelta::from_dsu(std::int64_t days, std::int64_t secs, std::int64_t micros) noexcept {
    BareTimeDelta d;
    d.seconds = days * kSecondsPerDay + secs + floor_div(micros, 1000000);
    std::int64_t nanos = (micros - floor_div(micros, 1000000) * 1000000) * 1000;  // 0 .. 999,999,000
    // The nanoseconds are not negative yet, so a negative length needs them brought to its sign.
    // Python's -1 microsecond arrives as (-1, 86399, 999999), gives -1 s and 999999000 ns, and
    // becomes 0 s and -1000 ns.
    if (d.seconds < 0 && nanos > 0) {
        d.seconds += 1;
        nanos -= 1000000000;
    }
    d.nanos = static_cast<std::int32_t>(nanos);
    return d;
}

int compare(const TypedValue& a, const TypedValue& b) noexcept {
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    auto sign = [](auto ordering) { return ordering < 0 ? -1 : (ordering > 0 ? 1 : 0); };
    switch (a.kind) {
        case TypedValue::Kind::Number: return totalized_cmp(a.number, b.number);
        case TypedValue::Kind::Str: return sign(a.text.compare(b.text));
        case TypedValue::Kind::Duration: return sign(a.duration <=> b.duration);
        case TypedValue::Kind::DateTime: return sign(a.datetime <=> b.datetime);
        case TypedValue::Kind::Reference:
            if (int c = a.text.compare(b.text); c != 0) return sign(c);
            return sign(a.id <=> b.id);
    }
    return 0;
}

bool equals(const TypedValue& a, const TypedValue& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        // Not a plain ==, so that NaN equals any number here just as in compare.
        case TypedValue::Kind::Number: return totalized_eq(a.number, b.number);
        case TypedValue::Kind::Str: return a.text == b.text;
        case TypedValue::Kind::Duration: return a.duration == b.duration;
        case TypedValue::Kind::DateTime: return a.datetime == b.datetime;
        case TypedValue::Kind::Reference: return a.id == b.id && a.text == b.text;
    }
    return false;
}

}  // namespace quorvel
