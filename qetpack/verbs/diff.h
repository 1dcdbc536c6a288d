// diff: the differences between the soul-emote catalogs of two content paths.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_diff(const DiffCommand& diff, Stdout& out);

}  // namespace qetpack
