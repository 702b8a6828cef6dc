#include "reference/cache_reference.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "util/json_writer.h"

namespace kelvane::reference {
namespace {

float narrow_f32(double d) {
  constexpr double overflow_limit = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= overflow_limit) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return d > 0 ? inf : -inf;
  }
  return static_cast<float>(d);
}

Result<float> read_number(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<float>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<float>(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return narrow_f32(value.get_double().value_unsafe());
    default:
      return fail("expected a number");
  }
}

Result<embeddings::Vector> read_vector(simdjson::dom::element value) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return fail("expected an array of numbers");
  }
  embeddings::Vector out;
  out.reserve(array.size());
  for (simdjson::dom::element item : array) {
    KV_TRY(float number, read_number(item));
    out.push_back(number);
  }
  return out;
}

Status parse_entries(std::string& bytes, CacheEntries& entries) {
  bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(bytes).get(root); code != simdjson::SUCCESS) {
    return fail(simdjson::error_message(code));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return fail("expected an object");
  }
  for (auto field : object) {
    KV_TRY(embeddings::Vector v, read_vector(field.value));
    entries.insert_or_assign(std::string(field.key), std::move(v));
  }
  return {};
}

bool all_finite(const embeddings::Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

Result<CacheEntries> parse_cache_text(std::string bytes) {
  CacheEntries entries;
  if (auto s = parse_entries(bytes, entries); !s) {
    return fail(std::move(s.error()).with_context("parsing embedding cache json"));
  }
  return entries;
}

Result<CacheEntries> read_cache_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(ec ? 0 : size, '\0');
  if (ec || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return fail(Error("cannot read").with_context("reading embedding cache"));
  }
  return parse_cache_text(std::move(bytes));
}

std::string cache_json(const CacheEntries& entries) {
  util::JsonWriter w(util::JsonWriter::Style::Compact);
  w.begin_object();
  for (const auto& [key, vector] : entries) {
    if (!all_finite(vector)) {
      continue;
    }
    w.key(key);
    w.begin_array();
    for (float x : vector) {
      w.value(x);
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

}  // namespace kelvane::reference
