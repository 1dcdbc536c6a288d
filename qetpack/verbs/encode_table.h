// encode-table: a chat pose table encoded from its text sources.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_encode_table(const EncodeTableCommand& encode, Stdout& out);

}  // namespace qetpack
