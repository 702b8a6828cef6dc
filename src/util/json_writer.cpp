/*
 * Turns a sequence of calls into JSON text in m_out. Every key and value first passes through
 * before_value, which writes the comma and, in pretty form, a line break indented two spaces per
 * open container. m_levels holds one entry per open object or array, recording whether it has
 * items yet. m_after_key lets the value that follows a key skip that separator. write_json_value
 * walks a JsonValue recursively through the same calls, so both paths lay out text alike.
 */
#include "util/json_writer.h"

#include <cstdio>

#include "util/format.h"

namespace kelvane::util {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void JsonWriter::newline_indent() {
  m_out += '\n';
  m_out.append(m_levels.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // key() already wrote the separator and indentation, so the value after it goes straight after
  // ": ".
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  // A top-level value has no container, so there is no comma or indentation to write.
  if (m_levels.empty()) {
    return;
  }
  Level& level = m_levels.back();
  if (level.has_items) {
    m_out += ',';
  }
  level.has_items = true;
  if (m_pretty) {
    newline_indent();
  }
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(m_out, name);
  m_out += m_pretty ? ": " : ":";
  m_after_key = true;
}

void JsonWriter::begin_object() {
  before_value();
  m_out += '{';
  m_levels.push_back({true, false});
}

void JsonWriter::begin_array() {
  before_value();
  m_out += '[';
  m_levels.push_back({false, false});
}

void JsonWriter::end_object() {
  // The level is popped before newline_indent, so the closing brace lines up with the line that
  // opened the object. An object with no items closes right after its brace, as "{}".
  bool had = m_levels.back().has_items;
  m_levels.pop_back();
  if (m_pretty && had) {
    newline_indent();
  }
  m_out += '}';
}

void JsonWriter::end_array() {
  bool had = m_levels.back().has_items;
  m_levels.pop_back();
  if (m_pretty && had) {
    newline_indent();
  }
  m_out += ']';
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(m_out, text);
}

void JsonWriter::value(bool flag) {
  before_value();
  m_out += flag ? "true" : "false";
}

void JsonWriter::value(std::uint64_t number) {
  before_value();
  m_out += std::to_string(number);
}

void JsonWriter::value(std::int64_t number) {
  before_value();
  m_out += std::to_string(number);
}

void JsonWriter::value(float number) {
  before_value();
  m_out += json_f32(number);
}

void JsonWriter::value(double number) {
  before_value();
  m_out += json_f64(number);
}

void JsonWriter::null() {
  before_value();
  m_out += "null";
}

// Goes through begin_array, value and end_array, so separators and indentation match any other
// array.
void JsonWriter::value(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& t : texts) {
    value(std::string_view(t));
  }
  end_array();
}

JsonValue::JsonValue(std::vector<std::string> texts) {
  Array a;
  a.reserve(texts.size());
  for (auto& t : texts) {
    a.emplace_back(std::move(t));
  }
  data = std::move(a);
}

void write_json_value(JsonWriter& w, const JsonValue& v) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.value(b); }
    void operator()(std::uint64_t n) const { w.value(n); }
    void operator()(std::int64_t n) const { w.value(n); }
    void operator()(double d) const { w.value(d); }
    void operator()(const std::string& s) const { w.value(std::string_view(s)); }
    void operator()(const JsonValue::Array& a) const {
      w.begin_array();
      for (const auto& item : a) {
        write_json_value(w, item);
      }
      w.end_array();
    }
    // Members are written in vector order, and a repeated key is written as many times as it
    // appears.
    void operator()(const JsonValue::Object& o) const {
      w.begin_object();
      for (const auto& [k, item] : o) {
        w.key(k);
        write_json_value(w, item);
      }
      w.end_object();
    }
  };
  std::visit(Visitor{w}, v.data);
}

}  // namespace kelvane::util
