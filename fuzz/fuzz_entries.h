#pragma once
// One entry point per reader of outside input. Each takes the raw bytes a fuzzer (or a
// regression test) hands it, drives the reader the way the program does, and checks a few
// properties the reader must keep on any input. It returns an empty text when everything held,
// otherwise a description of the broken property. Crashes, leaks and undefined behaviour are
// caught by the sanitizers the fuzz build uses.
//
// Readers that only take a file path get their input through a scratch file in a directory of
// this process's own (see scratch_dir).

#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunker.h"
#include "cli/cli.h"
#include "compare_runs/compare_runs.h"
#include "config.h"
#include "embeddings/cache.h"
#include "embeddings/embedder.h"
#include "embeddings/openai.h"
#include "loader/corpus.h"
#include "loader/front_matter.h"
#include "reference/cache_reference.h"
#include "reference/report_reference.h"
#include "retrieval/run.h"
#include "util/text.h"

namespace kelvane::fuzz {

// A directory of this process alone, reused for every input; write_scratch creates it.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvane-fuzz-" + std::to_string(::getpid()));
  return dir;
}

inline void write_scratch(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Takes the first byte of `data` off as a small selector (0 when there is none).
inline unsigned take_byte(std::string_view& data) {
  if (data.empty()) {
    return 0;
  }
  unsigned b = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  return b;
}

// Every input is read as UTF-8 text by the program before these readers see it.
inline std::string as_text(std::string_view data) { return util::utf8_lossy(data); }

// ---- command line ----

// The arguments are the NUL-separated pieces of the input, after argument 0.
inline std::string fuzz_cli(std::string_view data) {
  std::vector<std::string> args{"kelvane"};
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t nul = data.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? data.size() : nul;
    args.emplace_back(data.substr(start, end - start));
    if (nul == std::string_view::npos) {
      break;
    }
    start = nul + 1;
  }
  auto parsed = cli::parse_args(args);
  if (!parsed) {
    const cli::ParseExit& exit = parsed.error();
    if (exit.code != 0 && exit.code != 2) {
      return "parser ended with exit code " + std::to_string(exit.code);
    }
    if (exit.code == 2 && exit.err.empty()) {
      return "usage error without a message";
    }
  }
  (void)cli::parse_f32(data);
  (void)cli::parse_u64(data);
  (void)cli::output_format::parse_value(data, "--format");
  return {};
}

// ---- configuration file ----

inline std::string fuzz_config(std::string_view data) {
  const std::filesystem::path path = scratch_dir() / "brenmoor.toml";
  write_scratch(path, data);
  auto config = config::Config::load(path);
  if (config && !config::Config::validate(*config)) {
    return "load accepted a configuration that validate refuses";
  }
  config::Config c = config::Config::defaults();
  std::string value = as_text(data.substr(0, 64));
  (void)config::apply_embedder_override(c, value);
  return {};
}

// ---- front matter and metadata ----

inline std::string fuzz_front_matter(std::string_view data) {
  std::string text = as_text(data);
  loader::FrontMatter fm = loader::split_front_matter(text);
  if (!std::string_view(text).ends_with(fm.body)) {
    return "the body is not the end of the text";
  }
  if (fm.block) {
    auto metadata = loader::metadata_from_block(*fm.block);
    for (const auto& [key, value] : metadata) {
      if (!util::is_valid_utf8(key) || !util::is_valid_utf8(value)) {
        return "a metadata key or value is not UTF-8";
      }
    }
  } else if (fm.body != text) {
    return "no block, yet the body is not the whole text";
  }
  // The metadata reader also sees blocks the fence pattern would never hand it.
  (void)loader::metadata_from_block(text);
  auto title = loader::extract_title(fm.body);
  if (title && !util::is_valid_utf8(*title)) {
    return "the title is not UTF-8";
  }
  return {};
}

// ---- normaliser and chunker ----

// The whole text lower-cased by ICU in one piece: what util::to_lower must equal.
inline std::string lower_whole(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The first two bytes choose chunk_size (1 to 64) and chunk_overlap (below it).
inline std::string fuzz_chunker(std::string_view data) {
  config::Config config = config::Config::defaults();
  config.chunk_size = take_byte(data) % 64 + 1;
  config.chunk_overlap = take_byte(data) % config.chunk_size;
  loader::Document doc;
  doc.id = "d.md";
  doc.text = loader::normalize_text(as_text(data));
  std::uint64_t counter = 0;
  std::vector<chunker::Chunk> chunks = chunker::chunk_document(doc, config, counter);
  if (counter != chunks.size()) {
    return "the counter does not match the number of chunks";
  }
  for (const chunker::Chunk& chunk : chunks) {
    if (chunk.text.empty() || util::trim(chunk.text).size() != chunk.text.size()) {
      return "a chunk text is empty or not trimmed";
    }
    if (chunk.token_count != chunker::word_count(chunk.text)) {
      return "a chunk's token count differs from the words of its text";
    }
    for (const std::string& heading : chunk.headings) {
      if (heading.empty() || util::trim(heading).size() != heading.size()) {
        return "a heading path entry is empty or not trimmed";
      }
    }
  }
  std::string raw(data);
  if (util::to_lower(raw) != lower_whole(raw) ||
      util::to_lower(doc.text) != lower_whole(doc.text)) {
    return "lower-casing word by word differs from lower-casing the whole text";
  }
  (void)chunker::chunk_ordinal(raw);
  (void)chunker::doc_id_of_chunk(raw);
  return {};
}

// ---- queries file ----

// The first byte chooses the file name, so that every form of the file is reached.
inline std::string fuzz_queries(std::string_view data) {
  static const char* const names[] = {"q.txt", "q.yaml", "q.yml", "q.YML", "queries", "q.tsv"};
  std::string name = names[take_byte(data) % std::size(names)];
  const std::filesystem::path path = scratch_dir() / name;
  write_scratch(path, data);
  auto queries = retrieval::load_queries(path, {});
  bool yaml_name = name.find(".y") != std::string::npos || name.find(".Y") != std::string::npos;
  // The reader drops one byte-order mark at the very start before it looks at the text.
  const std::string_view text = util::without_leading_byte_order_mark(data);
  bool yaml_text = util::trim_start(text).starts_with("queries:");
  if (!queries && util::is_valid_utf8(data) && !yaml_name && !yaml_text) {
    return "a file that does not count as YAML was refused: " + queries.error().describe();
  }
  if (queries) {
    for (const retrieval::QuerySpec& spec : *queries) {
      bool valid = util::is_valid_utf8(spec.id) && util::is_valid_utf8(spec.query);
      for (const std::string& doc : spec.expect_docs) {
        valid = valid && util::is_valid_utf8(doc);
      }
      if (!valid) {
        return "a query read from a UTF-8 file is not UTF-8";
      }
    }
  }
  (void)retrieval::parse_query_lines(data);
  return {};
}

// ---- embedding cache ----

// The streaming reader must read the bytes as the DOM reader does (the same refusal or the same
// bits), and the streaming writer must write what the in-memory writer writes.
inline std::string fuzz_cache(std::string_view data) {
  const std::filesystem::path in = scratch_dir() / "cache" / "embeddings.json";
  write_scratch(in, data);
  if (std::string diff = reference::compare_cache_readers(in); !diff.empty()) {
    return "the readers differ: " + diff;
  }
  if (auto entries = reference::read_cache_file(in); entries) {
    std::string diff = reference::compare_cache_writers(*entries, scratch_dir() / "written.json");
    if (!diff.empty()) {
      return "the writers differ: " + diff;
    }
  }
  auto cache = embeddings::EmbeddingCache::load(in);
  if (!cache) {
    return {};
  }
  // What was read is written back over the input and must read again.
  embeddings::EmbeddingCache copy = *cache;
  copy.insert(std::string(64, '0'), {1.5f, -0.0f, 3e-38f});
  if (auto saved = copy.save(); !saved) {
    return "saving a loaded cache failed: " + saved.error().describe();
  }
  auto again = embeddings::EmbeddingCache::load(copy.path());
  if (!again) {
    return "a saved cache does not load: " + again.error().describe();
  }
  return {};
}

// ---- embeddings reply ----

// The first two bytes are the status of the error message; the rest is the reply body. The
// body's lines are also the texts of a request body, which must be JSON holding them unchanged.
inline std::string fuzz_embeddings_reply(std::string_view data) {
  unsigned high = take_byte(data);
  long status = static_cast<long>(high * 256 + take_byte(data));
  std::string body(data);
  (void)embeddings::parse_embedding_response(body);
  std::string message = embeddings::error_status_message(status, body);
  if (!util::is_valid_utf8(message)) {
    return "the status message is not UTF-8";
  }
  std::vector<std::string_view> texts;
  std::string text = as_text(data);
  for (std::string_view line : util::split_lines(text)) {
    texts.emplace_back(line);
  }
  std::string request = embeddings::request_body(texts, "m\"odel");
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(request).get(root) != simdjson::SUCCESS) {
    return "the request body is not JSON";
  }
  simdjson::dom::array input;
  if (root["input"].get_array().get(input) != simdjson::SUCCESS || input.size() != texts.size()) {
    return "the request body does not hold every text";
  }
  std::size_t i = 0;
  for (simdjson::dom::element item : input) {
    std::string_view s;
    if (item.get_string().get(s) != simdjson::SUCCESS || s != texts[i]) {
      return "a text of the request body differs from the text given";
    }
    ++i;
  }
  return {};
}

// ---- stored report of compare-runs ----

// The streaming reader must read the text as the DOM reader does (the same records and errors)
// through buffers of every size, and a file as its text.
inline std::string fuzz_report(std::string_view data) {
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    if (std::string diff = reference::compare_report_readers(data, size); !diff.empty()) {
      return "the readers differ with a buffer of " + std::to_string(size) + " bytes: " + diff;
    }
  }
  auto report = compare_runs::parse_report(data);
  if (report) {
    compare_runs::RunSummary summary = compare_runs::summarize_report(*report);
    (void)compare_runs::dominant_doc(summary.top1_freq, summary.queries);
    (void)compare_runs::compare_summaries(summary, summary);
  }
  const std::filesystem::path path = scratch_dir() / "simulation.json";
  write_scratch(path, data);
  auto from_file = compare_runs::read_report(path, 5);
  if (static_cast<bool>(from_file) != static_cast<bool>(report)) {
    return "reading the file and parsing the text disagree";
  }
  if (report && !reference::compare_report_records(*report, *from_file).empty()) {
    return "the file and the text give different records";
  }
  if (!report &&
      !std::equal(report.error().chain().begin(), report.error().chain().end(),
                  from_file.error().chain().begin() + 1, from_file.error().chain().end())) {
    return "the file and the text give different errors";
  }
  return {};
}

}  // namespace kelvane::fuzz
