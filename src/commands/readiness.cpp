#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_readiness(const path&, const std::optional<path>&, const config::Config&, const OutputOptions&, const FailOnFlags&) {
  return fail("readiness is not implemented yet");
}

}  // namespace kelvane::commands
