// extract: one entry's bytes, or every entry and a manifest into a folder.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_extract(const ExtractCommand& extract, Stdout& out);

}  // namespace qetpack
