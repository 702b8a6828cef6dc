#include "app.h"

#include "util/files.h"

namespace kelvane {

Status run(int, char**) { return fail("kelvane is not implemented yet"); }

int run_with_exit_code(int argc, char** argv) {
  auto status = run(argc, argv);
  if (status) {
    return 0;
  }
  util::write_stderr("Error: " + status.error().message() + "\n");
  return status.error().exit_code().value_or(1);
}

Status reject_fail_on_flags(const char*, const FailOnFlags&) { return {}; }

}  // namespace kelvane
