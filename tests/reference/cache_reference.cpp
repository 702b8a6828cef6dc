/*
 * Reads and writes the embedding cache the whole-text way and checks the streaming code against
 * it. The reader parses all bytes into a simdjson DOM for the shape. A separate scan of the raw
 * text supplies each number's characters in order, which reference_f32 converts. The writer builds
 * the compact JSON text in memory, one number at a time through cache_number_text, and each
 * compare function returns an empty text on agreement or a short account of the first difference.
 */
#include "reference/cache_reference.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "embeddings/cache_io.h"
#include "util/json_stream.h"
#include "util/json_writer.h"

namespace kelvane::reference {
namespace {

// The number texts of a well-formed JSON text, in order: the runs of number characters outside
// strings.
std::vector<std::string_view> number_texts(std::string_view json) {
  std::vector<std::string_view> out;
  auto is_number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      for (++i; json[i] != '"'; ++i) {
        if (json[i] == '\\') {
          ++i;
        }
      }
      ++i;
    } else if (json[i] == '-' || (json[i] >= '0' && json[i] <= '9')) {
      std::size_t start = i;
      while (i < json.size() && is_number_char(json[i])) {
        ++i;
      }
      out.push_back(json.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return out;
}

// The DOM gives the shape; each number is the next of the texts, converted by reference_f32.
struct NumberSource {
  std::vector<std::string_view> texts;
  std::size_t next = 0;
};

Result<embeddings::Vector> read_vector(simdjson::dom::element value, NumberSource& numbers) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return fail("expected an array of numbers");
  }
  embeddings::Vector out;
  out.reserve(array.size());
  for (simdjson::dom::element item : array) {
    if (!item.is_number()) {
      return fail("expected a number");
    }
    // The DOM visits numbers in document order, the same order number_texts found them, so the
    // next text belongs to this item; the DOM's value is only checked, and the float is rounded
    // once from the text.
    out.push_back(reference_f32(numbers.texts.at(numbers.next++)));
  }
  return out;
}

Status parse_entries(std::string& bytes, CacheEntries& entries) {
  // simdjson needs SIMDJSON_PADDING bytes of capacity past the end of its input; reserving them
  // here lets it parse the string as it stands.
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
  NumberSource numbers{number_texts(bytes), 0};
  entries.reserve(object.size());
  // A duplicate key keeps its last vector, but the numbers of every occurrence are still read,
  // which keeps the text cursor in step with the DOM.
  for (auto field : object) {
    KV_TRY(embeddings::Vector v, read_vector(field.value, numbers));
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
  // Only simdjson's number error, inside the context parse_cache_text adds, can qualify; the file
  // is then read again and passes only if the streaming tokenizer reads it as one complete JSON
  // value.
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

float reference_f32(std::string_view number) {
  const std::string text(number);
  // An integer zero such as "-0" comes back from strtof as -0, which compares equal to 0.0f and is
  // replaced by +0; "-0.0" keeps its sign.
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  const float value = std::strtof(text.c_str(), nullptr);
  return integer && value == 0.0f ? 0.0f : value;
}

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
  // to_chars gives the shortest round-trip text: 3.0f gives "3", which gets ".0"; 1e20f gives
  // "1e+20", rewritten "1e20"; 1e-5f gives "1e-05", rewritten "1e-5".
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
    // Vectors holding NaN or infinity are left out; testing out's length rather than the loop
    // index keeps a leading comma off the first written entry when skipped ones come before it.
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
  // Only a DOM refusal paired with a streaming acceptance can be an allowed number-range case, so
  // it is settled before messages are compared.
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
      // A key is named by its byte length only, never by its contents.
      return "streaming lacks a key of " + std::to_string(key.size()) + " bytes";
    }
    bool same = got->size() == vector.size() &&
                std::equal(vector.begin(), vector.end(), got->begin(), [](float a, float b) {
                  // Comparing bit patterns tells -0 from +0, which == treats as equal.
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
  // O_TRUNC drops earlier contents, so the read-back holds only what the writer wrote; the
  // descriptor is closed before the file is read.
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
  // mismatch stops at the shorter text, so when one text is a prefix of the other the byte
  // reported is the shorter length.
  auto diff = std::mismatch(want.begin(), want.end(), bytes.begin(), bytes.end());
  return "the texts differ from byte " + std::to_string(diff.first - want.begin()) + " (" +
         std::to_string(want.size()) + " bytes expected, " + std::to_string(bytes.size()) +
         " written)";
}

}  // namespace kelvane::reference
