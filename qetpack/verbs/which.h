// which: the mount order and the archive that supplies a key.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_which(const WhichCommand& which, Stdout& out);

}  // namespace qetpack
