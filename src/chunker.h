#pragma once
// Cuts normalised document texts into chunks: heading lines open sections and set the heading
// path, other lines are packed up to the chunk_size word budget (long lines cut into sentences,
// long sentences into word windows), and closed chunks carry up to chunk_overlap words of their
// last lines into the next one. One counter numbers all chunks of a corpus: ids "<doc_id>#<n>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::config {
struct Config;
}
namespace kelvane::loader {
struct Document;
}

namespace kelvane::chunker {

struct Chunk {
  std::string id;
  std::string doc_id;
  std::string text;
  std::vector<std::string> headings;
  std::uint64_t token_count = 0;
};

// All chunks of the documents, document after document, numbered from `counter` on.
std::vector<Chunk> chunk_all_documents(const std::vector<loader::Document>& documents,
                                       const config::Config& config, std::uint64_t& counter);
// The chunks of one document, in order.
std::vector<Chunk> chunk_document(const loader::Document& document, const config::Config& config,
                                  std::uint64_t& counter);
// The chunk "{doc_id}#{counter}"; advances the counter.
Chunk make_chunk(std::string_view doc_id, std::string text, std::uint64_t token_count,
                 const std::vector<std::string>& headings, std::uint64_t& counter);
// The "/"-separated, trimmed, non-empty parts of a heading title.
std::vector<std::string> split_heading_path(std::string_view title);
// One trimmed non-heading line as pieces of at most `chunk_size` words.
std::vector<std::string> line_pieces(std::string_view line, std::uint64_t chunk_size);
// The sentences of a line (end marks . ! ? ; followed by white space or the end).
std::vector<std::string> split_sentences(std::string_view line);
// Sentences packed into pieces of at most `chunk_size` words.
std::vector<std::string> pack_sentences(const std::vector<std::string>& sentences,
                                        std::uint64_t chunk_size);
// Consecutive groups of `n` words (the last possibly shorter), each joined by one space.
std::vector<std::string> join_word_windows(const std::vector<std::string_view>& words,
                                           std::uint64_t n);
// The lines of the buffer to carry into the next chunk: always the last line, then earlier
// lines while the total stays at or below `chunk_overlap` words.
std::vector<std::string_view> overlap_tail(std::string_view buffer, std::uint64_t chunk_overlap);
// Number of maximal runs of non-White_Space characters.
std::uint64_t word_count(std::string_view text);
// The number after the last '#' of a chunk id; the largest u64 when it is absent or unparsable.
std::uint64_t chunk_ordinal(std::string_view chunk_id);
// The text before the first '#' of a chunk id (the whole id without one).
std::string doc_id_of_chunk(std::string_view chunk_id);

}  // namespace kelvane::chunker
