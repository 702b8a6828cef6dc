#include "reference/cache_reference.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "embeddings/cache_io.h"
#include "util/json_stream.h"
#include "util/json_writer.h"

namespace kelvane::reference {
namespace {

float narrow_f32(double d) {
  constexpr double OVERFLOW_LIMIT = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= OVERFLOW_LIMIT) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    return d > 0 ? INF : -INF;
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
  entries.reserve(object.size());
  for (auto field : object) {
    KV_TRY(embeddings::Vector v, read_vector(field.value));
    entries.insert_or_assign(std::string(field.key), std::move(v));
  }
  return {};
}

bool all_finite(const embeddings::Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Whether the DOM reader refused well-formed JSON for a number: one beyond the 64-bit integers
// or beyond the doubles, which the streaming reader reads as the nearest float.
bool number_range_refusal(const std::filesystem::path& path, const Error& error) {
  if (error.describe() != "parsing embedding cache json: Problem while parsing a number") {
    return false;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  std::string bytes(ec ? 0 : size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  util::JsonStream json(bytes, bytes.size() + 1);
  return json.skip_value() && json.finish();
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

std::string cache_number_text(float value) {
  char buf[64];
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  auto e = text.find('e');
  if (e == std::string::npos) {
    return text.find('.') == std::string::npos ? text + ".0" : text;
  }
  std::string exponent = text.substr(e + 1);
  bool negative = exponent[0] == '-';
  if (exponent[0] == '-' || exponent[0] == '+') {
    exponent.erase(0, 1);
  }
  auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
}

std::string cache_json(const CacheEntries& entries) {
  std::string out = "{";
  for (const auto& [key, vector] : entries) {
    if (!all_finite(vector)) {
      continue;
    }
    if (out.size() > 1) {
      out += ',';
    }
    util::append_json_string(out, key);
    out += ":[";
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += cache_number_text(vector[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string compare_cache_readers(const std::filesystem::path& path) {
  auto expected = read_cache_file(path);
  auto actual = embeddings::EmbeddingCache::load(path);
  if (!expected && actual && number_range_refusal(path, expected.error())) {
    return {};
  }
  // A refusal is compared by its outermost message, the one a user sees: the causes below it
  // are each reader's own words.
  if (!expected || !actual) {
    std::string want = expected ? "accepted" : expected.error().message();
    std::string got = actual ? "accepted" : actual.error().message();
    if (want == got) {
      return {};
    }
    return "reference: " + (expected ? want : expected.error().describe()) +
           "; streaming: " + (actual ? got : actual.error().describe());
  }
  if (actual->size() != expected->size()) {
    return "reference has " + std::to_string(expected->size()) + " entries, streaming " +
           std::to_string(actual->size());
  }
  for (const auto& [key, vector] : *expected) {
    const embeddings::Vector* got = actual->find(key);
    if (got == nullptr) {
      return "streaming lacks a key of " + std::to_string(key.size()) + " bytes";
    }
    bool same = got->size() == vector.size() &&
                std::equal(vector.begin(), vector.end(), got->begin(), [](float a, float b) {
                  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
                });
    if (!same) {
      return "the vectors of a key of " + std::to_string(key.size()) + " bytes differ";
    }
  }
  return {};
}

std::string compare_cache_writers(const CacheEntries& entries,
                                  const std::filesystem::path& scratch) {
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return "cannot create " + scratch.string();
  }
  Status written = embeddings::cache_io::write_entries(fd, entries);
  ::close(fd);
  if (!written) {
    return "the streaming writer failed: " + written.error().describe();
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(scratch, ec);
  std::string bytes(ec ? 0 : size, '\0');
  std::ifstream in(scratch, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string want = cache_json(entries);
  if (bytes == want) {
    return {};
  }
  auto diff = std::mismatch(want.begin(), want.end(), bytes.begin(), bytes.end());
  return "the texts differ from byte " + std::to_string(diff.first - want.begin()) + " (" +
         std::to_string(want.size()) + " bytes expected, " + std::to_string(bytes.size()) +
         " written)";
}

}  // namespace kelvane::reference
