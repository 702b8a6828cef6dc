#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_compare_query(const path&, const config::Config&, const OutputOptions&, const std::string&) {
  return fail("compare-query is not implemented yet");
}

}  // namespace kelvane::commands
