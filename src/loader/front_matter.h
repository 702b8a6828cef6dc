#pragma once
// Front matter: the fenced YAML block at the very start of a document, and its conversion into
// the document's text metadata.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace YAML {
class Node;
}
namespace re2 {
class RE2;
}

namespace kelvane::loader {

// The front-matter pattern text; each \s in it stands for any White_Space character.
extern const char* const FRONT_MATTER_RE;
// FRONT_MATTER_RE compiled (\s spelled as the full White_Space class), built once per process on
// first use and shared read-only afterwards.
const re2::RE2& front_matter_regex();

struct FrontMatter {
  std::optional<std::string> block;
  std::string body;
};
// The same as views into the text it was split from.
struct FrontMatterView {
  std::optional<std::string_view> block;
  std::string_view body;
};
// The front-matter block (if the pattern matches at the first character) and the body.
FrontMatter split_front_matter(std::string_view raw);
FrontMatterView split_front_matter_view(std::string_view raw);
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

}  // namespace kelvane::loader
