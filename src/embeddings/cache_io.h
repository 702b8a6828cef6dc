#pragma once
// Streaming reader and writer of the embedding cache file (one compact JSON object mapping keys
// to arrays of numbers). The reader takes the file through a fixed buffer and parses the numbers
// straight into the vectors, so a load holds little more than the vectors; the writer streams
// the text into a file descriptor through a buffer. Internal to the embeddings module.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::embeddings::cache_io {

using Entries = std::unordered_map<std::string, Vector>;

// The bytes of the stream buffers of the reader and the writer. The fuzz build makes them small,
// so that its short inputs cross buffer boundaries too.
#ifdef KELVANE_CACHE_IO_BUFFER_SIZE
inline constexpr std::size_t BUFFER_SIZE = KELVANE_CACHE_IO_BUFFER_SIZE;
#else
inline constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 20;
#endif
static_assert(BUFFER_SIZE >= 256, "the reader keeps up to 64 bytes ahead");

// The outer messages of a failed read: the file could not be read, or its text is no cache file.
inline constexpr std::string_view READ_CONTEXT = "reading embedding cache";
inline constexpr std::string_view PARSE_CONTEXT = "parsing embedding cache json";

// The entries of the file (a later member with the same key replaces the earlier one).
// Accepts exactly the JSON texts whose root is an object of arrays of numbers, with JSON
// whitespace anywhere between tokens, valid UTF-8 and any JSON string escape in the keys.
// Every number becomes the 32-bit float nearest to its exact decimal value, whatever its length
// (ties to even, rounded once), infinite beyond the largest float and a zero of its sign below
// the smallest; an integer zero is +0 whatever its sign. Fails with the file-system error under
// READ_CONTEXT, or with a short description under PARSE_CONTEXT.
Result<Entries> read_entries(const std::filesystem::path& path);

// Whether every component is finite: only such vectors are stored and written, since the file
// cannot hold the others.
bool all_finite(const Vector& v);

// Writes the compact JSON text of the entries whose vectors are all finite, in the map's
// iteration order, to `fd`; fails with the file-system error of a failed write.
Status write_entries(int fd, const Entries& entries);

// Writes the JSON text of a finite float at `out`, which has room for 32 bytes; gives the end of
// the text. The text is the shortest that reads back to the same float, in whichever of the
// positional and exponent forms is shorter, the exponent without '+' or leading zeros, ".0" on a
// whole value written without exponent. This is util::json_f32's text except for whole values
// whose shortest text has an exponent: the cache keeps "1e5" where a report writes "100000.0",
// so the file stays compact.
char* format_f32(float value, char* out);

}  // namespace kelvane::embeddings::cache_io
