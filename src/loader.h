#pragma once
// Turns a documents folder into the ordered list of documents (supported files at any depth,
// sorted by relative path, front matter split off into text metadata, titles taken, texts
// normalised) and, with the chunker, into the Corpus every corpus command works on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunker.h"
#include "util/error.h"

namespace YAML {
class Node;
}
namespace re2 {
class RE2;
}

namespace kelvane::config {
struct Config;
}

namespace kelvane::loader {

struct Document {
  std::string id;              // relative path text, "/" separated
  std::filesystem::path path;  // root as passed, joined with the relative path
  std::string text;            // the body; normalised after normalize_documents
  std::optional<std::string> title;
  std::unordered_map<std::string, std::string> metadata;
};

struct Corpus {
  std::vector<Document> documents;
  std::vector<chunker::Chunk> chunks;
};

// The front-matter pattern text; each \s in it stands for any White_Space character.
extern const char* const FRONT_MATTER_RE;
// FRONT_MATTER_RE compiled (\s spelled as the full White_Space class), built once per process on
// first use and shared read-only afterwards.
const re2::RE2& front_matter_regex();

// The documents under `root` in document order with raw bodies; at least one, or an error.
Result<std::vector<Document>> load_documents(const std::filesystem::path& root);
// Every entry below `root` that passes is_supported_document, in walk order; unreadable
// entries are skipped.
std::vector<std::filesystem::path> walk_documents(const std::filesystem::path& root);
// A regular file (links not followed) with extension md, txt, html or json after ASCII
// lower-casing.
bool is_supported_document(const std::filesystem::directory_entry& entry);
// Whether `a` sorts before `b` by the byte order of their relative path texts.
bool relative_path_order(const std::filesystem::path& root, const std::filesystem::path& a,
                         const std::filesystem::path& b);
// The relative path of `path` under `root` as text ("/" separators, invalid UTF-8 as U+FFFD);
// the whole path when it does not lie under the root.
std::string relative_path_text(const std::filesystem::path& root,
                               const std::filesystem::path& path);

struct FrontMatter {
  std::optional<std::string> block;
  std::string body;
};
// The front-matter block (if the pattern matches at the first character) and the body.
FrontMatter split_front_matter(std::string_view raw);
// The same through the compiled regex, as split_front_matter does for text that is not UTF-8;
// the tests hold the hand-written match of valid text to it.
FrontMatter split_front_matter_by_regex(std::string_view raw);
// The metadata of a block: empty when it is not valid YAML or not a mapping.
std::unordered_map<std::string, std::string> metadata_from_block(std::string_view block);
// One metadata value as text, or nothing for floats, nulls, sequences, maps and big integers.
std::optional<std::string> yaml_value_to_text(const YAML::Node& value);
// The same, with the YAML text the node was read from: a tagged scalar that was quoted there is
// text (yaml-cpp keeps only the tag), one that was plain is resolved like an untagged one.
std::optional<std::string> yaml_value_to_text(const YAML::Node& value, std::string_view source);
// The title from the first non-empty line of the body.
std::optional<std::string> extract_title(std::string_view body);

// The normalised text: trailing blanks of lines removed, blank runs collapsed, U+FEFF at line
// ends removed, whole text trimmed.
std::string normalize_text(std::string_view text);
void normalize_documents(std::vector<Document>& documents);

// Loads, normalises and chunks the documents under `root`; errors of load_documents unchanged.
Result<Corpus> load_corpus(const std::filesystem::path& root, const config::Config& config);

}  // namespace kelvane::loader
