#pragma once
// The four smoke checks of self-test and the error that ends a run whose checks failed.

#include <cstdint>

#include "report/self_test.h"
#include "util/error.h"

namespace kelvane::commands {

struct SelfTestCounts {
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  std::uint64_t queries = 0;
  std::uint64_t failed_expectations = 0;
};

// documents_loaded, chunks_produced, queries_loaded and expectations, in this order; `ok` when
// all four pass.
report::SelfTestReport build_self_test_report(const SelfTestCounts& counts);

// The exit-coded error (code 2) "Fail: self-test checks failed".
Error self_test_failed_error();

}  // namespace kelvane::commands
