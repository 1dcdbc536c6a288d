/*
 * Copies the argument array into owned strings; a non-positive count gives none.
 */
#include "quillmoor_dat/command_line.h"

namespace quillmoor::dat {

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

}  // namespace quillmoor::dat
