#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_fix(const path&, const path&, const config::Config&, const OutputOptions&) {
  return fail("fix is not implemented yet");
}

}  // namespace kelvane::commands
