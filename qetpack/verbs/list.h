// list: an archive's namespaces and index records, as text or one JSON document.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_list(const ListCommand& list, Stdout& out);

}  // namespace qetpack
