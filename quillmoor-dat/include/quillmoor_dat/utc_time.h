// A moment as a calendar date and time in UTC, for timestamps in logs.
#pragma once

#include <ctime>

namespace quillmoor::dat {

// Fills `out` with `when` in UTC; false when the date is out of the calendar's range. Safe to call
// from several threads at once.
[[nodiscard]] bool utc_time(std::time_t when, std::tm& out) noexcept;

}  // namespace quillmoor::dat
