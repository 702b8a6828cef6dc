#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_chunks(const path&, const config::Config&, const OutputOptions&) {
  return fail("chunks is not implemented yet");
}

}  // namespace kelvane::commands
