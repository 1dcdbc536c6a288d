/*
 * Breaks a time into UTC calendar fields; false when gmtime_r fails.
 */
#include "quillmoor_dat/utc_time.h"

#include <time.h>  // gmtime_r

namespace quillmoor::dat {

bool utc_time(std::time_t when, std::tm& out) noexcept {
  return ::gmtime_r(&when, &out) != nullptr;
}

}  // namespace quillmoor::dat
