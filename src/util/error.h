#pragma once
// The error value every fallible function returns: a chain of messages, outermost first, and an
// optional process exit code (an error that carries one is the "exit-coded" error of the gates).
// The top level prints only the outermost message.

#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace kelvane {

class Error {
 public:
  explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

  // An error that selects the process exit code; its display text is the message alone.
  static Error exit_coded(int code, std::string message) {
    Error e(std::move(message));
    e.m_exit_code = code;
    return e;
  }

  // Wraps this error in an outer context message; the outer message becomes the display text.
  Error with_context(std::string message) && {
    m_chain.insert(m_chain.begin(), std::move(message));
    return std::move(*this);
  }
  Error with_context(std::string message) const& {
    return Error(*this).with_context(std::move(message));
  }

  // The outermost message: what the top level prints after "Error: ".
  const std::string& message() const { return m_chain.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return m_chain; }
  // The whole chain joined with ": ", for tests and diagnostics.
  std::string describe() const;
  std::optional<int> exit_code() const { return m_exit_code; }

 private:
  std::vector<std::string> m_chain;
  std::optional<int> m_exit_code;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// "<the system's description> (os error <n>)", the form of an operating-system error.
Error os_error(int errnum);
Error os_error(const std::error_code& ec);

// Adds a context message to the error of a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) {
    return tl::unexpected<Error>(std::move(result.error()).with_context(std::move(message)));
  }
  return result;
}

}  // namespace kelvane

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// KV_TRY(decl, expr): evaluates a Result; on error returns it from the enclosing function,
// otherwise moves the value into `decl` (a declaration, so it cannot be parenthesised).
// KV_TRY_STATUS(expr): the same for a Status, whose success carries no value.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KV_TRY(decl, expr)                                                   \
  auto KV_CONCAT(kv_try_, __LINE__) = (expr);                                \
  if (!KV_CONCAT(kv_try_, __LINE__)) {                                       \
    return ::kelvane::fail(std::move(KV_CONCAT(kv_try_, __LINE__).error())); \
  }                                                                          \
  decl = std::move(*KV_CONCAT(kv_try_, __LINE__))
#define KV_TRY_STATUS(expr)                                  \
  do {                                                       \
    auto kv_status_ = (expr);                                \
    if (!kv_status_) {                                       \
      return ::kelvane::fail(std::move(kv_status_.error())); \
    }                                                        \
  } while (false)
// NOLINTEND(bugprone-macro-parentheses)
