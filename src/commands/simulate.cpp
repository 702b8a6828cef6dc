#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_simulate(const path&, const path&, const config::Config&, const OutputOptions&, const FailOnFlags&) {
  return fail("simulate is not implemented yet");
}

}  // namespace kelvane::commands
