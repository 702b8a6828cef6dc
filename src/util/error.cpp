/*
 * Joins an error chain for display and turns errno values and error codes into errors.
 */
#include "util/error.h"

#include <cstring>

namespace kelvane {

std::string Error::describe() const {
  std::string out;
  for (const auto& m : m_chain) {
    if (!out.empty()) {
      out += ": ";
    }
    out += m;
  }
  return out;
}

Error os_error(int errnum) {
  return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

Error os_error(const std::error_code& ec) {
  // Codes of other categories carry no errno, so their own message stands alone.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message());
}

}  // namespace kelvane
