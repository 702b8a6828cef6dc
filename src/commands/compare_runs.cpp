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
  KV_TRY_STATUS(compare_runs::check_gate_threshold(gates));
  KV_TRY_STATUS(report::render_compare_runs(report, format, output));
  return compare_runs::check_compare_gates(report, gates);
}

}  // namespace kelvane::commands
