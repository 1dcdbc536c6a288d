/*
 * Decides on colour from a snapshot of the environment and the terminal state, with the tests of
 * auto_colour in order of precedence.
 */
#include "colour.h"

#include <cstdlib>

namespace mimecat {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool set_non_empty(const std::optional<std::string_view>& value) {
  return value && !value->empty();
}

}  // namespace

ColourEnv ColourEnv::from_process() {
  return ColourEnv{env_value("NO_COLOR"), env_value("CLICOLOR_FORCE"), env_value("CLICOLOR"),
                   env_value("TERM"), env_value("CI")};
}

bool auto_colour(const ColourEnv& env, bool is_terminal) {
  if (set_non_empty(env.no_color)) return false;
  // Ahead of the terminal test, so forced colour also reaches a pipe or a file.
  if (set_non_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!is_terminal) return false;
  if (env.term && *env.term != "dumb") return true;
  // With TERM unset or "dumb", CLICOLOR or CI being set, even to nothing, is enough.
  return env.clicolor.has_value() || env.ci.has_value();
}

}  // namespace mimecat
