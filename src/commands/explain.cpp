#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_explain(const path&, const config::Config&, const OutputOptions&, const std::string&) {
  return fail("explain is not implemented yet");
}

}  // namespace kelvane::commands
