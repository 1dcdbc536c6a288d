// qetpack mount: the content as mimecat resolves it, or one archive, as a read-only FUSE folder.
#pragma once

#include "qetpack_cli.h"
#include "qetpack_io.h"

namespace qetpack {

// Whether this build can mount (it was built with libfuse3).
bool mount_supported() noexcept;

// Serves until unmounted (fusermount3 -u, or SIGINT, SIGTERM, SIGHUP to the serving process).
[[nodiscard]] Outcome run_mount(const MountCommand& mount);

}  // namespace qetpack
