/*
 * Passes the command line to kelvane::run_with_exit_code and returns its exit code.
 */
#include "app.h"

int main(int argc, char** argv) { return kelvane::run_with_exit_code(argc, argv); }
