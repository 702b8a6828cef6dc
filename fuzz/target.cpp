// The libFuzzer driver of one entry point of fuzz_entries.h, chosen at build time by
// KELVANE_FUZZ_ENTRY. A broken property aborts, so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string problem = kelvane::fuzz::KELVANE_FUZZ_ENTRY(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "property broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
