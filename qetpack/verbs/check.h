// check: archives verified as mimecat would mount them, and every entry in them.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_check(const CheckCommand& check, Stdout& out);

}  // namespace qetpack
