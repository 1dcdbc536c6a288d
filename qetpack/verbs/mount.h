// qetpack mount: the content as mimecat resolves it, or one archive, as a read-only FUSE folder.
#pragma once

#include <optional>
#include <string>

#include "qetpack_io.h"

namespace qetpack {

struct MountCommand {
  std::string content;
  std::string mountpoint;
  std::optional<std::string> archive;  // --archive: this archive's own entries, not the winners
  bool foreground = false;
};

// Whether this build can mount (it was built with libfuse3).
bool mount_supported() noexcept;

// Serves until unmounted (fusermount3 -u, or SIGINT, SIGTERM, SIGHUP to the serving process).
[[nodiscard]] Outcome run_mount(const MountCommand& mount);

}  // namespace qetpack
