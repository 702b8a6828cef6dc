#include "commands/commands.h"

namespace kelvane::commands {

Status cmd_compare_runs(const path&, const path&, OutputFormat, const CompareGates&, const OutputOptions&) {
  return fail("compare-runs is not implemented yet");
}

}  // namespace kelvane::commands
