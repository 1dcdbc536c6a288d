// The plain-text report of an error that ended the run.
#pragma once

#include <string>

#include "quillmoor_content/chain_error.h"

namespace mimecat {

// "Error: " and the message, then the causes under "Caused by:", with a final newline.
std::string format_error_report(const quillmoor::content::ChainError& error);

}  // namespace mimecat
