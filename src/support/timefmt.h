// Time stamps as the program shows and writes them: unsigned 32-bit seconds
// since 1970-01-01 00:00 UTC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

// "YYYY/MM/DD" and its terminator.
inline constexpr std::size_t DATE_TEXT_SIZE = 11;
// "YYYY/MM/DD HH:MM GMT" and its terminator, with room to spare.
inline constexpr std::size_t TIME_TEXT_SIZE = 24;

// Writes the UTC date of `timestamp` as "%4d/%02d/%02d" into `out`; a zero
// timestamp (no date recorded) gives ten blanks. Returns `out`.
char* date_string(std::uint32_t timestamp, char (&out)[DATE_TEXT_SIZE]);

// Writes "<date_string> HH:MM GMT" into `out`, the hours and minutes being
// those of the seconds within the UTC day rounded to the nearest minute. The
// rounding never carries into the date: 23:59:30 shows as 24:00 on the same
// day. Returns `out`.
char* format_time(std::uint32_t timestamp, char (&out)[TIME_TEXT_SIZE]);

// The current time in seconds since 1970 UTC plus the TZFIX correction of the
// settings, cut to 32 bits as every packet field stores it.
std::uint32_t current_timestamp();

}  // namespace vek
