#pragma once
// The spine of every invocation: parse, configure, check, dispatch, and turn any error into the
// "Error: {}" line and the process exit code.

#include "options.h"
#include "util/error.h"

namespace kelvane {

// Parses the arguments, builds the configuration, runs the checks in their fixed order and calls
// one command handler; usage errors, help and version end the process inside the parser.
Status run(int argc, char** argv);
// 0 on success; otherwise prints "Error: {}" with the outermost message and returns the error's
// exit code, or 1.
int run_with_exit_code(int argc, char** argv);
// Fails with "--fail-on-* flags are supported only for readiness/simulate (not {})" when any
// of the three flags is present.
Status reject_fail_on_flags(const char* command, const FailOnFlags& flags);

}  // namespace kelvane
