#pragma once
// A pull reader of JSON text that takes its input as a stream, from an open file through a fixed
// buffer or from text in memory, so that reading holds no more than the values the caller keeps.
// It checks the whole grammar of RFC 8259 (UTF-8 included) and skips any value without recursion,
// so nesting is bounded only by the text being well-formed. Numbers are converted straight from
// their decimal text: to the nearest 32-bit float, and to an unsigned 64-bit magnitude when they
// are integers that fit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelvane::util {

// What the next value is, told by its first byte.
enum class JsonKind { Object, Array, String, Number, Bool, Null };

// One JSON number as its text gives it.
struct JsonNumber {
  bool negative = false;
  // Written without fraction and without exponent.
  bool integer = false;
  // For an integer: the magnitude fits 64 bits (`magnitude` holds it); a negative integer is
  // within 64 bits when its magnitude is at most 2^63.
  bool fits_u64 = false;
  std::uint64_t magnitude = 0;
  // The 32-bit float nearest to the exact value, rounded once (ties to even), infinite beyond
  // the largest float; an integer zero is +0 whatever its sign.
  float f32 = 0.0f;

  // Whether the number is an integer within the signed or unsigned 64-bit range.
  bool integer_within_64_bits() const;
};

// The 32-bit float nearest to the value of a well-formed JSON number text, as JsonNumber::f32.
float json_number_f32(std::string_view text);

class JsonStream {
 public:
  // Reads the open file `fd` (not closed here) through a buffer of `buffer_size` bytes.
  JsonStream(int fd, std::size_t buffer_size);
  // Reads `text`, handed out in pieces of at most `buffer_size` bytes.
  JsonStream(std::string_view text, std::size_t buffer_size);
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  // Every operation below gives false on a syntax or read error, which ends the reading: the
  // stream stays failed and error() tells what happened.

  // The kind of the next value, after whitespace, without taking it.
  bool peek_kind(JsonKind& kind);
  // Takes '{' and, when the object is empty, its '}'.
  bool begin_object(bool& empty);
  // Takes the key of the next member and its ':'. Lone surrogate escapes are kept as their
  // three-byte generalized UTF-8 form, so distinct keys stay distinct.
  bool read_key(std::string& key);
  // After a member's value: takes ',' (`more`) or '}'.
  bool next_member(bool& more);
  // Takes '[' and, when the array is empty, its ']'.
  bool begin_array(bool& empty);
  // After an element: takes ',' (`more`) or ']'.
  bool next_element(bool& more);
  // Takes a string value as UTF-8 text, each lone surrogate escape as U+FFFD.
  bool read_string(std::string& out);
  bool read_number(JsonNumber& out);
  // Takes true, false or null.
  bool read_literal();
  // Takes the next value whatever its kind and depth, holding one bit per open container.
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish();
  // Reads a file to its end after a syntax error, so that a read error later in the file is
  // the error reported, as it is for a reader that reads the whole file first.
  void drain();

  bool failed() const { return m_failed; }
  // The read error (the file-system error) or the description of the syntax error.
  Error error() const;

 private:
  bool fill();
  int peek_byte();
  int peek_token();
  bool expect_byte(char c, const char* message);
  bool fail(const char* message);
  bool string_body(std::string* out, bool lossless_surrogates);
  bool escape(std::string* out, bool lossless_surrogates, std::uint32_t& pending_high);

  int m_fd = -1;
  std::string_view m_text;
  std::size_t m_buffer_size;
  std::vector<char> m_buffer;
  const char* m_p = nullptr;
  const char* m_end = nullptr;
  bool m_eof = false;
  bool m_failed = false;
  const char* m_message = "";
  std::optional<Error> m_read_error;
  std::string m_digits;
  std::vector<std::uint64_t> m_open;  // one bit per open container of skip_value: 1 = object
};

}  // namespace kelvane::util
