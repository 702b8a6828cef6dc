// The chunker: a line-by-line pass over each normalised text with a buffer of pieces, a running
// word count of the buffer, and the heading path of the current section.

#include "chunker.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "config.h"
#include "loader/loader.h"
#include "util/numbers.h"
#include "util/text.h"

namespace kelvane::chunker {
namespace {

// Returned by chunk_ordinal for ids without a readable number; as the largest u64, it compares
// above every real ordinal.
constexpr std::uint64_t NO_ORDINAL = std::numeric_limits<std::uint64_t>::max();

bool is_end_mark(char c) { return c == '.' || c == '!' || c == '?' || c == ';'; }

// The chunk being built for one document: its pieces, each followed by one line feed, with
// the word count of every piece, so that carrying lines over never counts them again. A piece
// holds no line feed, so the buffer's lines are its pieces.
struct Buffer {
  std::string text;
  // The byte offset in text where each piece starts, kept parallel to piece_words; carry_over uses
  // it to cut the text at a piece boundary.
  std::vector<std::size_t> piece_start;
  std::vector<std::uint64_t> piece_words;
  // Always the sum of piece_words; clear and carry_over both restore that.
  std::uint64_t words = 0;

  void clear() {
    text.clear();
    piece_start.clear();
    piece_words.clear();
    words = 0;
  }
};

void emit(const loader::Document& document, const Buffer& buffer,
          const std::vector<std::string>& headings, std::uint64_t& counter,
          std::vector<Chunk>& out) {
  // Trimming drops the last line feed; the chunk takes the current headings and uses the buffer's
  // summed piece counts as its token count.
  out.push_back(make_chunk(document.id, std::string(util::trim(buffer.text)), buffer.words,
                           headings, counter));
}

// After an emit: the buffer keeps only the carried-over lines, as overlap_tail picks them
// (always the last line, then earlier ones while the total stays within chunk_overlap).
void carry_over(Buffer& buffer, std::uint64_t chunk_overlap) {
  // With no overlap, or with no pieces, the next chunk starts empty.
  if (chunk_overlap == 0 || buffer.piece_words.empty()) {
    buffer.clear();
    return;
  }
  std::size_t first = buffer.piece_words.size() - 1;
  std::uint64_t total = buffer.piece_words[first];
  // E.g. with piece words [5, 3, 4], overlap 6 keeps only the 4-word piece, since 4 + 3 exceeds 6,
  // while overlap 8 keeps the last two (7 words). The last piece is kept even when it alone
  // exceeds the overlap.
  while (first > 0 && total + buffer.piece_words[first - 1] <= chunk_overlap) {
    --first;
    total += buffer.piece_words[first];
  }
  // Erasing the text up to the first kept piece moves every kept offset down by cut, so the first
  // offset becomes 0.
  const std::size_t cut = buffer.piece_start[first];
  buffer.text.erase(0, cut);
  buffer.piece_start.erase(buffer.piece_start.begin(),
                           buffer.piece_start.begin() + static_cast<std::ptrdiff_t>(first));
  buffer.piece_words.erase(buffer.piece_words.begin(),
                           buffer.piece_words.begin() + static_cast<std::ptrdiff_t>(first));
  for (std::size_t& start : buffer.piece_start) {
    start -= cut;
  }
  buffer.words = total;
}

// Adds one piece of `w` words.
void add_piece(const loader::Document& document, const config::Config& config,
               std::string_view piece, std::uint64_t w, Buffer& buffer,
               const std::vector<std::string>& headings, std::uint64_t& counter,
               std::vector<Chunk>& out) {
  // Emits only when the new piece would overflow a non-empty buffer, so a piece larger than
  // chunk_size, such as a long heading line, still enters an empty buffer. E.g. with chunk_size
  // 10, 8 buffered words and a 3-word piece, the buffer is emitted, the overlap is carried over,
  // and then the piece is appended.
  if (buffer.words + w > config.chunk_size && !buffer.text.empty()) {
    emit(document, buffer, headings, counter, out);
    carry_over(buffer, config.chunk_overlap);
  }
  buffer.piece_start.push_back(buffer.text.size());
  buffer.piece_words.push_back(w);
  buffer.text += piece;
  buffer.text += '\n';
  buffer.words += w;
}

}  // namespace

std::vector<Chunk> chunk_all_documents(const std::vector<loader::Document>& documents,
                                       const config::Config& config, std::uint64_t& counter) {
  std::vector<Chunk> chunks;
  for (const loader::Document& document : documents) {
    std::vector<Chunk> own = chunk_document(document, config, counter);
    chunks.insert(chunks.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
  }
  return chunks;
}

std::vector<Chunk> chunk_document(const loader::Document& document, const config::Config& config,
                                  std::uint64_t& counter) {
  std::vector<Chunk> out;
  Buffer buffer;
  std::vector<std::string> headings;
  auto add = [&](std::string_view piece, std::uint64_t w) {
    add_piece(document, config, piece, w, buffer, headings, counter, out);
  };
  for (std::string_view raw_line : util::split_lines(document.text)) {
    std::string_view line = util::trim(raw_line);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '#') {
      // A heading opens a new section: nothing carries over into it.
      if (!util::trim(buffer.text).empty()) {
        emit(document, buffer, headings, counter, out);
      }
      buffer.clear();
      // Skips the run of '#' marks: '## A / B' gives the path [A, B], and a line of only '#' marks
      // gives an empty path.
      std::size_t marks = line.find_first_not_of('#');
      headings = split_heading_path(marks == std::string_view::npos ? std::string_view()
                                                                    : line.substr(marks));
      // The heading line itself, marks included, becomes the first piece of the new section and
      // counts toward its words.
      add(line, word_count(line));
      continue;
    }
    // As line_pieces cuts it, the line's count taken once.
    const std::uint64_t w = word_count(line);
    if (w <= config.chunk_size) {
      add(line, w);
      continue;
    }
    // A line above the budget is cut into sentences and packed, and each piece is counted again
    // for add.
    for (const std::string& piece : pack_sentences(split_sentences(line), config.chunk_size)) {
      add(piece, word_count(piece));
    }
  }
  // Emits the last section's buffer at the end of the text.
  if (!util::trim(buffer.text).empty()) {
    emit(document, buffer, headings, counter, out);
  }
  return out;
}

Chunk make_chunk(std::string_view doc_id, std::string text, std::uint64_t token_count,
                 const std::vector<std::string>& headings, std::uint64_t& counter) {
  // Post-increment means the chunk takes the counter's value on entry. The counter is shared
  // across documents, which keeps ids unique in a corpus: document a with two chunks, starting
  // from 0, gives a#0 and a#1, and then b starts at b#2.
  std::uint64_t n = counter++;
  return Chunk{fmt::format("{}#{}", doc_id, n), std::string(doc_id), std::move(text), headings,
               token_count};
}

std::vector<std::string> split_heading_path(std::string_view title) {
  std::vector<std::string> path;
  std::size_t start = 0;
  // The <= lets a trailing part be read after a final '/'. Empty parts, as in 'a//b' or ' / ', are
  // dropped, and start passing the size ends the loop.
  while (start <= title.size()) {
    std::size_t slash = title.find('/', start);
    std::size_t end = slash == std::string_view::npos ? title.size() : slash;
    std::string_view part = util::trim(title.substr(start, end - start));
    if (!part.empty()) {
      path.emplace_back(part);
    }
    start = end + 1;
  }
  return path;
}

std::vector<std::string> line_pieces(std::string_view line, std::uint64_t chunk_size) {
  if (word_count(line) <= chunk_size) {
    return {std::string(line)};
  }
  return pack_sentences(split_sentences(line), chunk_size);
}

std::vector<std::string> split_sentences(std::string_view line) {
  std::vector<std::string> sentences;
  auto take = [&](std::size_t from, std::size_t to) {
    std::string_view sentence = util::trim(line.substr(from, to - from));
    if (!sentence.empty()) {
      sentences.emplace_back(sentence);
    }
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_end_mark(line[i])) {
      continue;  // end marks are ASCII, so bytes of longer characters never match
    }
    std::size_t next = i + 1;
    // Splits only where the mark ends the line or comes before white space: 'Done. Next' splits
    // after the '.', but '3.5 kg' does not.
    if (next == line.size() || util::is_white_space(util::decode_utf8(line, next))) {
      take(start, i + 1);
      start = i + 1;
    }
  }
  if (start < line.size()) {
    take(start, line.size());
  }
  return sentences;
}

std::vector<std::string> pack_sentences(const std::vector<std::string>& sentences,
                                        std::uint64_t chunk_size) {
  std::vector<std::string> pieces;
  std::string current;
  std::uint64_t current_words = 0;
  auto flush = [&] {
    if (!current.empty()) {
      pieces.push_back(std::move(current));
      current.clear();
    }
    current_words = 0;
  };
  for (const std::string& sentence : sentences) {
    std::uint64_t w = word_count(sentence);
    // An over-budget sentence closes the current piece and becomes windows of chunk_size words,
    // each its own piece; the next sentence then starts a fresh piece.
    if (w > chunk_size) {
      flush();
      for (std::string& window : join_word_windows(util::split_words(sentence), chunk_size)) {
        pieces.push_back(std::move(window));
      }
      continue;
    }
    // E.g. with chunk_size 10 and 7 words in current, a 4-word sentence flushes the piece and
    // starts a new one, while a 3-word sentence is appended after one space.
    if (current_words + w > chunk_size && !current.empty()) {
      flush();
    } else if (!current.empty()) {
      current += ' ';
    }
    current += sentence;
    current_words += w;
  }
  flush();
  return pieces;
}

std::vector<std::string> join_word_windows(const std::vector<std::string_view>& words,
                                           std::uint64_t n) {
  std::vector<std::string> windows;
  std::string window;
  std::uint64_t in_window = 0;
  for (std::string_view word : words) {
    // A full window is closed only when another word arrives, so no empty window follows the last
    // word.
    if (in_window == n) {
      windows.push_back(std::move(window));
      window.clear();
      in_window = 0;
    }
    if (in_window > 0) {
      window += ' ';
    }
    window += word;
    ++in_window;
  }
  if (in_window > 0) {
    windows.push_back(std::move(window));
  }
  return windows;
}

std::vector<std::string_view> overlap_tail(std::string_view buffer, std::uint64_t chunk_overlap) {
  // Walk the lines from the end; the buffer's final line feed ends the last line.
  std::vector<std::string_view> taken;
  if (buffer.empty()) {
    return taken;  // an empty text has no lines
  }
  std::size_t end = buffer.size();
  // Dropping the final line feed keeps it from ending an empty last line.
  if (end > 0 && buffer[end - 1] == '\n') {
    --end;
  }
  std::uint64_t total = 0;
  while (true) {
    std::size_t nl = end == 0 ? std::string_view::npos : buffer.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = buffer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::uint64_t w = word_count(line);
    // The first line looked at, which is the buffer's last, is always taken, whatever its count.
    if (!taken.empty() && total + w > chunk_overlap) {
      break;
    }
    taken.push_back(line);
    total += w;
    if (start == 0) {
      break;
    }
    end = start - 1;
  }
  // The lines were collected from the end, so reversing them restores buffer order.
  return {taken.rbegin(), taken.rend()};
}

std::uint64_t word_count(std::string_view text) { return util::count_words(text); }

std::uint64_t chunk_ordinal(std::string_view chunk_id) {
  std::size_t hash = chunk_id.rfind('#');
  if (hash == std::string_view::npos) {
    return NO_ORDINAL;
  }
  // Reads the text after the last '#': 'doc#12' gives 12, while 'doc#x' and 'doc' give NO_ORDINAL.
  const util::Digits ordinal = util::parse_u64(chunk_id.substr(hash + 1));
  return ordinal.status == util::DigitsStatus::Ok ? ordinal.value : NO_ORDINAL;
}

std::string doc_id_of_chunk(std::string_view chunk_id) {
  // Without a '#', find returns npos and substr returns the whole id.
  return std::string(chunk_id.substr(0, chunk_id.find('#')));
}

}  // namespace kelvane::chunker
