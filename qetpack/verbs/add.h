// add: entries stored into an archive that is there, under keys it does not hold yet.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_add(const AddCommand& add, Stdout& out);

}  // namespace qetpack
