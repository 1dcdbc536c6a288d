// The commands that look at content as mimecat mounts it: check, which, diff, decode-table.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_check(const CheckCommand& check, Stdout& out);
[[nodiscard]] Outcome run_which(const WhichCommand& which, Stdout& out);
[[nodiscard]] Outcome run_diff(const DiffCommand& diff, Stdout& out);
[[nodiscard]] Outcome run_decode_table(const DecodeTableCommand& decode, Stdout& out);

}  // namespace qetpack
