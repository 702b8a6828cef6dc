#pragma once
// The embedding cache file as it was first read and written, kept as a yardstick: the whole file
// parsed into a simdjson DOM, each number converted from its text by reference_f32, and the
// compact JSON text built in memory, each number as util::JsonWriter wrote it then. The
// differential tests and the `cache` fuzz target hold the streaming reader and writer to these
// results: the same accept/reject, the same outermost messages, the same float bits and the same
// bytes.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::reference {

using CacheEntries = std::unordered_map<std::string, embeddings::Vector>;

// The 32-bit float nearest to the exact value of a well-formed JSON number text, as the C
// library's correctly rounded strtof gives it (ties to even, infinite beyond the largest float,
// a zero of the sign below the smallest), except that an integer zero is +0 whatever its sign.
float reference_f32(std::string_view number);

// The entries of the cache file; the errors carry "reading embedding cache" or "parsing
// embedding cache json" around the cause, as EmbeddingCache::load gives them.
Result<CacheEntries> read_cache_file(const std::filesystem::path& path);
// The same, from the file's bytes.
Result<CacheEntries> parse_cache_text(std::string bytes);

// The text of a number in the cache file: the shortest text that reads back to the same float,
// in whichever of the positional and exponent forms std::to_chars finds shorter, the exponent
// without '+' or leading zeros, ".0" after a whole value written without exponent.
std::string cache_number_text(float value);

// The compact JSON text of the entries with a finite vector, in the map's iteration order.
std::string cache_json(const CacheEntries& entries);

// Loads the file through EmbeddingCache::load and through read_cache_file and gives an empty
// text when both refuse it with the same outermost message or both give the same keys with the same
// float bits, or when the DOM reader refuses well-formed JSON for a number beyond its range
// that the streaming reader reads as the nearest float; otherwise a description of the first
// difference.
std::string compare_cache_readers(const std::filesystem::path& path);

// Writes the entries through the streaming writer into `scratch` and gives an empty text when
// the bytes are those of cache_json, otherwise a description of the difference.
std::string compare_cache_writers(const CacheEntries& entries,
                                  const std::filesystem::path& scratch);

}  // namespace kelvane::reference
