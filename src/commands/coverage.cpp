#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_coverage(const path&, const std::optional<path>&, const config::Config&, const OutputOptions&) {
  return fail("coverage is not implemented yet");
}

}  // namespace kelvane::commands
