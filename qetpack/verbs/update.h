// update: entries of an archive replaced by files, keeping how they were stored unless told.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_update(const UpdateCommand& update, Stdout& out);

}  // namespace qetpack
