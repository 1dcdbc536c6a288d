// create: an archive written from files, standard input or a manifest.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

[[nodiscard]] Outcome run_create(const CreateCommand& create, Stdout& out);

}  // namespace qetpack
