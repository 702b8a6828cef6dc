// Front matter: the fenced YAML block at the very start of a document, and its conversion into
// text metadata. yaml-cpp hands back scalars as raw text and only tells plain ("?") from
// non-plain ("!") scalars, so plain scalars are resolved here by the YAML 1.2 core schema.

#include "loader/front_matter.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>

#include "util/numbers.h"
#include "util/text.h"

namespace kelvane::loader {

const char* const FRONT_MATTER_RE = "(?s)^---\\s*\\r?\\n(.*?)\\r?\\n---\\s*\\r?\\n?";

namespace {

// RE2's \s is ASCII only; the pattern's \s means every White_Space character.
constexpr std::string_view WHITE_SPACE_CLASS =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}]";

std::string re2_spelling(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += WHITE_SPACE_CLASS;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

re2::RE2::Options regex_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);  // nothing of the regex engine may reach our streams
  return options;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

enum class IntKind { NotInt, InRange, OutOfRange };

// Core-schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+; in range means signed 64-bit.
IntKind resolve_int(std::string_view s, std::string& decimal) {
  constexpr std::uint64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
  bool negative = false;
  unsigned base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty() || !util::all_digits(digits, base)) {
    return IntKind::NotInt;
  }
  const util::Digits value = util::parse_digits(digits, base, negative ? I64_MAX + 1 : I64_MAX);
  if (value.status != util::DigitsStatus::Ok) {
    return IntKind::OutOfRange;
  }
  decimal = (negative && value.value != 0 ? "-" : "") + std::to_string(value.value);
  return IntKind::InRange;
}

// Core-schema floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.inf, \.nan.
bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return true;
  }
  std::string_view exponent;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    exponent = s.substr(e + 1);
    s = s.substr(0, e);
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
      exponent.remove_prefix(1);
    }
    if (exponent.empty() || !util::all_digits(exponent, 10)) {
      return false;
    }
  }
  auto dot = s.find('.');
  if (dot == std::string_view::npos) {
    return !s.empty() && util::all_digits(s, 10);
  }
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = s.substr(dot + 1);
  if (!util::all_digits(whole, 10) || !util::all_digits(fraction, 10)) {
    return false;
  }
  return whole.empty() ? !fraction.empty() : true;
}

// A plain scalar by the core schema: null, boolean, integer and float get their own treatment,
// everything else is text.
std::optional<std::string> plain_scalar_text(const std::string& s) {
  if (is_null_text(s)) {
    return std::nullopt;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    return std::string("true");
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    return std::string("false");
  }
  std::string decimal;
  switch (resolve_int(s, decimal)) {
    case IntKind::InRange:
      return decimal;
    case IntKind::OutOfRange:
      return std::nullopt;
    case IntKind::NotInt:
      break;
  }
  if (is_float_text(s)) {
    return std::nullopt;
  }
  return s;
}

// yaml-cpp reports a tagged scalar with its tag only, losing whether it was quoted; the source
// text at the node's mark (tags and anchors, then the scalar) tells.
bool tagged_scalar_is_quoted(const YAML::Node& value, std::string_view source) {
  int mark = value.Mark().pos;
  if (mark < 0 || static_cast<std::size_t>(mark) >= source.size()) {
    return false;
  }
  std::size_t i = static_cast<std::size_t>(mark);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < source.size()) {
    char c = source[i];
    if (blank(c)) {
      ++i;
    } else if (c == '!' || c == '&') {
      while (i < source.size() && !blank(source[i])) {
        ++i;
      }
    } else if (c == '#') {
      while (i < source.size() && source[i] != '\n') {
        ++i;
      }
    } else {
      return c == '"' || c == '\'' || c == '|' || c == '>';
    }
  }
  return false;
}

std::optional<std::string> scalar_to_text(const YAML::Node& value, std::string_view source) {
  const std::string& tag = value.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return util::yaml_scalar_text(value.Scalar());
  }
  if (tag != "?" && !tag.empty() && tagged_scalar_is_quoted(value, source)) {
    return util::yaml_scalar_text(value.Scalar());
  }
  return plain_scalar_text(value.Scalar());
}

}  // namespace

const re2::RE2& front_matter_regex() {
  static const re2::RE2 regex(re2_spelling(FRONT_MATTER_RE), regex_options());
  return regex;
}

namespace {

// Where FRONT_MATTER_RE matches a valid UTF-8 text: the group and the end of the match.
struct FrontMatterSpan {
  std::size_t block_start;
  std::size_t block_end;
  std::size_t match_end;
};

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_white_space(util::decode_utf8(text, next))) {
      break;
    }
    pos = next;
  }
  return pos;
}

// FRONT_MATTER_RE worked out by hand, with the regex's preferences: the opening \s* takes as
// many characters as it can and gives them back one by one until a line feed follows; the lazy
// group then ends at the first line feed (with a carriage return before it, if any) followed by
// "---"; the closing \s* takes all the white space after it, which leaves \r?\n? nothing.
// Only for valid UTF-8: the caller hands any other text to the regex.
std::optional<FrontMatterSpan> match_front_matter(std::string_view text) {
  if (text.substr(0, 3) != "---") {
    return std::nullopt;
  }
  std::vector<std::size_t> ends{3};  // the ends of the opening \s* for 0, 1, 2 ... characters
  for (std::size_t pos = 3; pos < text.size();) {
    std::size_t next = pos;
    if (!util::is_white_space(util::decode_utf8(text, next))) {
      break;
    }
    ends.push_back(next);
    pos = next;
  }
  // The first line feed at or after `from` that "---" follows. Group starts only move back, so
  // each call scans just the bytes before the previous start.
  std::size_t from = text.size();
  std::size_t fence = std::string_view::npos;
  auto first_fence = [&](std::size_t start) {
    for (std::size_t nl = text.find('\n', start); nl != std::string_view::npos && nl < from;
         nl = text.find('\n', nl + 1)) {
      if (text.substr(nl + 1, 3) == "---") {
        fence = nl;
        break;
      }
    }
    from = start;
    return fence;
  };
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t p = ends[k];
    std::size_t start = 0;
    if (text.substr(p, 2) == "\r\n") {
      start = p + 2;
    } else if (p < text.size() && text[p] == '\n') {
      start = p + 1;
    } else {
      continue;
    }
    const std::size_t nl = first_fence(start);
    if (nl != std::string_view::npos) {
      const std::size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
      return FrontMatterSpan{start, end, skip_white_space(text, nl + 4)};
    }
  }
  return std::nullopt;
}

FrontMatterView split_by_regex(std::string_view raw) {
  const re2::RE2& regex = front_matter_regex();
  re2::StringPiece groups[2];
  re2::StringPiece text(raw.data(), raw.size());
  if (!regex.ok() || !regex.Match(text, 0, raw.size(), re2::RE2::ANCHOR_START, groups, 2)) {
    return FrontMatterView{std::nullopt, raw};
  }
  std::size_t match_end =
      static_cast<std::size_t>(groups[0].data() - raw.data()) + groups[0].size();
  return FrontMatterView{std::string_view(groups[1].data(), groups[1].size()),
                         raw.substr(match_end)};
}

FrontMatter owned(const FrontMatterView& view) {
  FrontMatter front;
  if (view.block) {
    front.block = std::string(*view.block);
  }
  front.body = std::string(view.body);
  return front;
}

}  // namespace

FrontMatterView split_front_matter_view(std::string_view raw) {
  if (raw.substr(0, 3) != "---") {
    return FrontMatterView{std::nullopt, raw};  // the regex starts with "^---"
  }
  const std::optional<FrontMatterSpan> span = match_front_matter(raw);
  const std::size_t checked = span ? std::min(raw.size(), span->match_end + 4) : raw.size();
  if (util::is_valid_utf8(raw.substr(0, checked))) {
    if (!span) {
      return FrontMatterView{std::nullopt, raw};
    }
    return FrontMatterView{raw.substr(span->block_start, span->block_end - span->block_start),
                           raw.substr(span->match_end)};
  }
  return split_by_regex(raw);
}

FrontMatter split_front_matter(std::string_view raw) { return owned(split_front_matter_view(raw)); }

FrontMatter split_front_matter_by_regex(std::string_view raw) { return owned(split_by_regex(raw)); }

std::optional<std::string> yaml_value_to_text(const YAML::Node& value, std::string_view source) {
  if (!value.IsDefined() || !value.IsScalar()) {
    return std::nullopt;  // nulls, sequences and mappings have no text
  }
  return scalar_to_text(value, source);
}

std::optional<std::string> yaml_value_to_text(const YAML::Node& value) {
  return yaml_value_to_text(value, std::string_view());
}

std::unordered_map<std::string, std::string> metadata_from_block(std::string_view block) {
  std::unordered_map<std::string, std::string> metadata;
  if (!util::is_yaml_printable(block)) {
    return {};  // not a valid YAML stream
  }
  try {
    // yaml-cpp bounds its own nesting depth and throws beyond it, so deep blocks are safe.
    YAML::Node root = YAML::Load(std::string(block));
    if (!root.IsMap()) {
      return {};
    }
    std::unordered_set<std::string> seen;  // a repeated key: the first occurrence decides
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar() || !seen.insert(it->first.Scalar()).second) {
        continue;
      }
      if (auto text = yaml_value_to_text(it->second, block)) {
        metadata.emplace(util::yaml_scalar_text(it->first.Scalar()), std::move(*text));
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return metadata;
}

}  // namespace kelvane::loader
