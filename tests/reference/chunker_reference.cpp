/*
 * Splits a document's text into chunks of about config.chunk_size words, counting each piece as it
 * is added and counting carried-over lines again. Lines are trimmed and blank ones dropped. A
 * heading line closes the current chunk, sets the heading path for later chunks and becomes the
 * next chunk's first piece, while other lines are cut by line_pieces. counter is passed through to
 * make_chunk for every chunk.
 */
#include "reference/chunker_reference.h"

#include <string>

#include "config.h"
#include "loader/corpus.h"
#include "util/text.h"

namespace kelvane::reference {
namespace {

struct Buffer {
  std::string text;  // pieces, each followed by one line feed
  std::uint64_t words = 0;
};

void emit(const loader::Document& document, const Buffer& buffer,
          const std::vector<std::string>& headings, std::uint64_t& counter,
          std::vector<chunker::Chunk>& out) {
  out.push_back(chunker::make_chunk(document.id, std::string(util::trim(buffer.text)), buffer.words,
                                    headings, counter));
}

void carry_over(Buffer& buffer, std::uint64_t chunk_overlap) {
  // With no overlap the next chunk starts empty.
  if (chunk_overlap == 0) {
    buffer = Buffer{};
    return;
  }
  std::string carried;
  std::uint64_t words = 0;
  for (std::string_view line : chunker::overlap_tail(buffer.text, chunk_overlap)) {
    carried += line;
    carried += '\n';
    words += chunker::word_count(line);
  }
  buffer.text = std::move(carried);
  buffer.words = words;
}

void add_piece(const loader::Document& document, const config::Config& config,
               const std::string& piece, Buffer& buffer, const std::vector<std::string>& headings,
               std::uint64_t& counter, std::vector<chunker::Chunk>& out) {
  std::uint64_t w = chunker::word_count(piece);
  // Example: with chunk_size 100, 90 words held and a 20-word piece, a 90-word chunk is emitted
  // before the piece goes in; a piece that alone exceeds the limit still goes whole into an empty
  // buffer.
  if (buffer.words + w > config.chunk_size && !buffer.text.empty()) {
    emit(document, buffer, headings, counter, out);
    carry_over(buffer, config.chunk_overlap);
  }
  buffer.text += piece;
  buffer.text += '\n';
  buffer.words += w;
}

}  // namespace

std::vector<chunker::Chunk> chunk_document(const loader::Document& document,
                                           const config::Config& config, std::uint64_t& counter) {
  std::vector<chunker::Chunk> out;
  Buffer buffer;
  std::vector<std::string> headings;
  for (std::string_view raw_line : util::split_lines(document.text)) {
    std::string_view line = util::trim(raw_line);
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> pieces;
    if (line.front() == '#') {
      if (!util::trim(buffer.text).empty()) {
        emit(document, buffer, headings, counter, out);
      }
      // The buffer is cleared without carry_over, so no overlap crosses a heading.
      buffer = Buffer{};
      std::size_t marks = line.find_first_not_of('#');
      // A line of only '#' marks gives an empty heading path.
      headings = chunker::split_heading_path(marks == std::string_view::npos ? std::string_view()
                                                                             : line.substr(marks));
      pieces.emplace_back(line);
    } else {
      pieces = chunker::line_pieces(line, config.chunk_size);
    }
    for (const std::string& piece : pieces) {
      add_piece(document, config, piece, buffer, headings, counter, out);
    }
  }
  if (!util::trim(buffer.text).empty()) {
    emit(document, buffer, headings, counter, out);
  }
  return out;
}

}  // namespace kelvane::reference
