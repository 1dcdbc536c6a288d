#include "quillmoor_dat/utc_time.h"

#include <time.h>

namespace quillmoor::dat {

bool utc_time(std::time_t when, std::tm& out) noexcept { return ::gmtime_s(&out, &when) == 0; }

}  // namespace quillmoor::dat
