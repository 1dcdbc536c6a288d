// delete: entries removed from an archive.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_delete(const DeleteCommand& remove, Stdout& out);

}  // namespace qetpack
