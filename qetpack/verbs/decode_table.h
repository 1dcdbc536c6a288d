// decode-table: the chat pose table a file, an archive or a content folder gives, as text.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_decode_table(const DecodeTableCommand& decode, Stdout& out);

}  // namespace qetpack
