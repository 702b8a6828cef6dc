#pragma once
// Our JSON writer: keys in the order they are written (declaration order of a record, insertion
// order of a map), 32-bit floats as their shortest 32-bit text with ".0" on whole values, 64-bit
// floats as their shortest 64-bit text, non-finite floats as null. Pretty form: two spaces per
// level, one member or element per line, ": " after keys; empty containers as "{}" and "[]".
// Compact form: no blanks or line breaks at all.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::util {

class JsonWriter {
 public:
  enum class Style { Pretty, Compact };
  explicit JsonWriter(Style style = Style::Pretty) : m_pretty(style == Style::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value belongs to this key of the current object.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(bool flag);
  void value(std::uint64_t number);
  void value(std::int64_t number);
  void value(float number);   // shortest 32-bit text
  void value(double number);  // shortest 64-bit text
  void null();
  // A list of texts as an array of strings.
  void value(const std::vector<std::string>& texts);

  // key(name) followed by value(v).
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  // The text written so far; the writer is left empty.
  std::string take() { return std::move(m_out); }
  const std::string& text() const { return m_out; }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool is_object;
    bool has_items;
  };
  bool m_pretty;
  bool m_after_key = false;
  std::vector<Level> m_levels;
  std::string m_out;
};

// Appends `text` as a JSON string literal (quotes, backslash and control characters escaped).
void append_json_string(std::string& out, std::string_view text);

// A JSON value built at run time (finding data): null, bool, integers, a 64-bit float, text,
// arrays and objects whose members keep insertion order.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data = nullptr;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : data(b) {}
  JsonValue(std::uint64_t n) : data(n) {}
  JsonValue(std::int64_t n) : data(n) {}
  // A 32-bit float is widened to 64 bits first, so 0.3f is stored as 0.30000001192092896.
  JsonValue(float f) : data(static_cast<double>(f)) {}
  JsonValue(double f) : data(f) {}
  JsonValue(std::string s) : data(std::move(s)) {}
  JsonValue(const char* s) : data(std::string(s)) {}
  JsonValue(std::vector<std::string> texts);
  JsonValue(Array a) : data(std::move(a)) {}
  JsonValue(Object o) : data(std::move(o)) {}

  bool operator==(const JsonValue&) const = default;
};

// Writes a run-time value through the writer (non-finite floats as null).
void write_json_value(JsonWriter& w, const JsonValue& v);

}  // namespace kelvane::util
