/*
 * A stub: every call fails with a not-implemented error.
 */
#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_optimize(const OptimizeArgs&, const config::Config&, const OutputOptions&) {
  return fail("optimize is not implemented yet");
}

}  // namespace kelvane::commands
