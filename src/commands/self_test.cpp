#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_self_test(const path&, const path&, const config::Config&, const OutputOptions&) {
  return fail("self-test is not implemented yet");
}

}  // namespace kelvane::commands
