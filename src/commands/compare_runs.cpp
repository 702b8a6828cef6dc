#include "compare_runs/compare_runs.h"

#include "commands/commands.h"
#include "report/compare_runs_report.h"

namespace kelvane::commands {

// Read both reports, check the gate threshold, write and print, then apply the gates: a failed
// gate leaves the artifact and the printed report behind.
Status cmd_compare_runs(const path& baseline, const path& improved, OutputFormat format,
                        const CompareGates& gates, const OutputOptions& output) {
  KV_TRY(const compare_runs::CompareRunsReport report,
         compare_runs::compare_reports(baseline, improved));
  if (auto s = compare_runs::check_gate_threshold(gates); !s) {
    return s;
  }
  if (auto s = report::render_compare_runs(report, format, output); !s) {
    return s;
  }
  return compare_runs::check_compare_gates(report, gates);
}

}  // namespace kelvane::commands
