// The configuration: brenmoor.toml read into an all-optional RawConfig with exact kind rules,
// merged over the defaults, validated rule by rule, and the --embedder override.

#include "config.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>

#include "util/files.h"
#include "util/format.h"
#include "util/numbers.h"
#include "util/text.h"

namespace kelvane::config {
namespace {

// The file as read: every key optional, nothing merged yet.
struct RawConfig {
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::uint64_t> chunk_overlap;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> min_tokens;
  std::optional<std::uint64_t> top_k;
  std::optional<float> dominant_threshold;
  std::optional<std::vector<std::string>> required_metadata;
  // Filled only from an `embedder` table or array; when it is set, merge takes it and ignores the
  // flat provider, model and base_url keys.
  std::optional<EmbedderConfig> embedder;
  // The flat embedder keys, kept as plain strings; merge reads them only when `embedder` is
  // absent.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> cache_dir;
  std::optional<float> low_sim_threshold;
  std::optional<float> no_match_threshold;
  std::optional<std::uint64_t> max_retries;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint64_t> request_timeout_ms;
  std::optional<std::uint64_t> seed;
};

// A number key: where it is read to and which field of Config it replaces.
template <typename T>
struct NumberKey {
  std::string_view key;
  // Where read_raw stores the parsed value; it stays empty when the key is absent from the file.
  std::optional<T> RawConfig::*raw;
  // The Config field that merge overwrites, only when the raw value is set.
  T Config::*field;
};

// One entry per key drives both read_raw and merge, so a new unsigned key needs only a RawConfig
// field and a row here.
const NumberKey<std::uint64_t> UINT_KEYS[] = {
    {"chunk_size", &RawConfig::chunk_size, &Config::chunk_size},
    {"chunk_overlap", &RawConfig::chunk_overlap, &Config::chunk_overlap},
    {"max_tokens", &RawConfig::max_tokens, &Config::max_tokens},
    {"min_tokens", &RawConfig::min_tokens, &Config::min_tokens},
    {"top_k", &RawConfig::top_k, &Config::top_k},
    {"max_retries", &RawConfig::max_retries, &Config::max_retries},
    {"retry_backoff_ms", &RawConfig::retry_backoff_ms, &Config::retry_backoff_ms},
    {"request_timeout_ms", &RawConfig::request_timeout_ms, &Config::request_timeout_ms},
    {"seed", &RawConfig::seed, &Config::seed},
};

// Each of these also accepts a TOML integer, so `dominant_threshold = 1` reads as 1.0.
const NumberKey<float> FLOAT_KEYS[] = {
    {"dominant_threshold", &RawConfig::dominant_threshold, &Config::dominant_threshold},
    {"low_sim_threshold", &RawConfig::low_sim_threshold, &Config::low_sim_threshold},
    {"no_match_threshold", &RawConfig::no_match_threshold, &Config::no_match_threshold},
};

// These have no direct Config field: provider, model and base_url feed flat_embedder, and
// cache_dir becomes a path in merge.
const std::pair<std::string_view, std::optional<std::string> RawConfig::*> TEXT_KEYS[] = {
    {"provider", &RawConfig::provider},
    {"model", &RawConfig::model},
    {"base_url", &RawConfig::base_url},
    {"cache_dir", &RawConfig::cache_dir},
};

// Gives, for example, "invalid type for `top_k`: expected an integer of 0 or more".
tl::unexpected<Error> wrong_kind(std::string_view key, std::string_view expected) {
  return fail("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// Only a TOML integer node passes, so `top_k = 3.0` and `top_k = "3"` both fail. A negative value
// such as -1 fails too. TOML integers are signed 64-bit, so the largest accepted value is 2^63 -
// 1.
Result<std::uint64_t> read_uint(const toml::node& node, std::string_view key) {
  auto value = node.value_exact<std::int64_t>();
  if (!node.is_integer() || !value || *value < 0) {
    return wrong_kind(key, "an integer of 0 or more");
  }
  return static_cast<std::uint64_t>(*value);
}

// A boolean or string fails. An integer is converted straight to float, and a float goes through
// util::nearest_f32.
Result<float> read_float(const toml::node& node, std::string_view key) {
  if (node.is_integer()) {
    return static_cast<float>(*node.value_exact<std::int64_t>());
  }
  if (node.is_floating_point()) {
    return util::nearest_f32(*node.value_exact<double>());
  }
  return wrong_kind(key, "a float or an integer");
}

Result<std::string> read_string(const toml::node& node, std::string_view key) {
  if (!node.is_string()) {
    return wrong_kind(key, "a string");
  }
  return *node.value_exact<std::string>();
}

// An empty array gives an empty list, which still replaces the default in merge. A non-string
// element fails under the array's key, with no index.
Result<std::vector<std::string>> read_string_array(const toml::node& node, std::string_view key) {
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    return wrong_kind(key, "an array of strings");
  }
  std::vector<std::string> out;
  for (const auto& item : *array) {
    KV_TRY(std::string text, read_string(item, key));
    out.push_back(std::move(text));
  }
  return out;
}

// The tagged table form: `provider` decides, the variant's own fields follow.
Result<EmbedderConfig> read_embedder_table(const toml::table& table) {
  // The tag is compared exactly here: "OpenAI" is an unknown variant, unlike the flat `provider`
  // key, which is lowercased.
  const toml::node* tag = table.get("provider");
  if (tag == nullptr) {
    return fail("missing field `provider` in `embedder`");
  }
  KV_TRY(std::string provider, read_string(*tag, "embedder.provider"));
  // With the null tag, any other keys in the table are not looked at.
  if (provider == "null") {
    return EmbedderConfig::null();
  }
  if (provider != "openai") {
    return fail("unknown variant `" + provider + "` of `embedder`");
  }
  const toml::node* model = table.get("model");
  if (model == nullptr) {
    return fail("missing field `model` in `embedder`");
  }
  KV_TRY(std::string model_text, read_string(*model, "embedder.model"));
  // A missing base_url falls back to the default. Keys other than provider, model and base_url are
  // never read.
  std::string base = default_openai_base();
  if (const toml::node* base_node = table.get("base_url")) {
    KV_TRY(base, read_string(*base_node, "embedder.base_url"));
  }
  return EmbedderConfig::openai(std::move(model_text), std::move(base));
}

// The array form: the tag first, then the variant's fields in order.
Result<EmbedderConfig> read_embedder_array(const toml::array& array) {
  // Accepted shapes are ["null"], ["openai", model] and ["openai", model, base_url].
  if (array.empty()) {
    return fail("`embedder` array has no tag");
  }
  // Element 0 exists because the empty case returned above.
  KV_TRY(std::string provider, read_string(*array.get(0), "embedder[0]"));
  if (provider == "null") {
    if (array.size() != 1) {
      return fail("`embedder` array for null has extra elements");
    }
    return EmbedderConfig::null();
  }
  if (provider != "openai") {
    return fail("unknown variant `" + provider + "` of `embedder`");
  }
  // The length is checked before elements 1 and 2 are read, so both lookups below find a node.
  if (array.size() < 2 || array.size() > 3) {
    return fail("`embedder` array for openai needs a model and at most a base URL");
  }
  KV_TRY(std::string model, read_string(*array.get(1), "embedder[1]"));
  std::string base = default_openai_base();
  if (array.size() == 3) {
    KV_TRY(base, read_string(*array.get(2), "embedder[2]"));
  }
  return EmbedderConfig::openai(std::move(model), std::move(base));
}

Result<EmbedderConfig> read_embedder(const toml::node& node) {
  // An inline table is a table to toml++ as well, so `embedder = { provider = "null" }` takes this
  // path.
  if (const toml::table* table = node.as_table()) {
    return read_embedder_table(*table);
  }
  if (const toml::array* array = node.as_array()) {
    return read_embedder_array(*array);
  }
  return wrong_kind("embedder", "a table or an array");
}

// Errors are reported in table order, not file order: unsigned keys, then float keys, then text
// keys, then required_metadata, then embedder. Keys the tables do not name are silently ignored.
Result<RawConfig> read_raw(const toml::table& root) {
  RawConfig raw;
  for (const auto& k : UINT_KEYS) {
    if (const toml::node* node = root.get(k.key)) {
      KV_TRY(raw.*k.raw, read_uint(*node, k.key));
    }
  }
  for (const auto& k : FLOAT_KEYS) {
    if (const toml::node* node = root.get(k.key)) {
      KV_TRY(raw.*k.raw, read_float(*node, k.key));
    }
  }
  for (const auto& [key, field] : TEXT_KEYS) {
    if (const toml::node* node = root.get(key)) {
      KV_TRY(raw.*field, read_string(*node, key));
    }
  }
  if (const toml::node* node = root.get("required_metadata")) {
    KV_TRY(raw.required_metadata, read_string_array(*node, "required_metadata"));
  }
  if (const toml::node* node = root.get("embedder")) {
    KV_TRY(raw.embedder, read_embedder(*node));
  }
  return raw;
}

Result<RawConfig> parse_raw(const std::string& text) {
  try {
    toml::table root = toml::parse(text);
    return read_raw(root);
  } catch (const toml::parse_error& e) {
    // Only the parser's description is kept; load adds the "parsing" context.
    return fail(std::string(e.description()));
  }
}

// The embedder of a file without an `embedder` value: the flat keys.
Result<EmbedderConfig> flat_embedder(const RawConfig& raw) {
  // With no provider, the result is null even when model or base_url are set.
  if (!raw.provider) {
    return EmbedderConfig::null();
  }
  // The value is lowercased, so "OpenAI" and "openai" both select the openai variant, and an
  // unknown provider is reported in lowercase.
  std::string provider = util::to_lower(*raw.provider);
  if (provider == "null") {
    return EmbedderConfig::null();
  }
  if (provider == "openai") {
    return EmbedderConfig::openai(raw.model.value_or(default_openai_model()),
                                  raw.base_url.value_or(default_openai_base()));
  }
  return fail("unknown provider in config: " + provider);
}

// Both arguments are taken by value, so the vector and embedder can be moved out of raw. The
// embedder of the incoming config never survives: it is replaced either by raw.embedder or by
// flat_embedder's result.
Result<Config> merge(Config config, RawConfig raw) {
  for (const auto& k : UINT_KEYS) {
    if (raw.*k.raw) {
      config.*k.field = *(raw.*k.raw);
    }
  }
  for (const auto& k : FLOAT_KEYS) {
    if (raw.*k.raw) {
      config.*k.field = *(raw.*k.raw);
    }
  }
  if (raw.required_metadata) {
    config.required_metadata = std::move(*raw.required_metadata);
  }
  if (raw.cache_dir) {
    config.cache_dir = std::filesystem::path(*raw.cache_dir);
  }
  if (raw.embedder) {
    config.embedder = std::move(*raw.embedder);
  } else {
    KV_TRY(config.embedder, flat_embedder(raw));
  }
  return config;
}

// The bounds are inclusive. A NaN fails both comparisons, so any NaN threshold is rejected by
// validate.
bool within(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

// Prints "Null", or "OpenAI { model: ..., base_url: ... }" with both strings in util::debug_text
// form.
std::string EmbedderConfig::debug_text() const {
  if (kind == Kind::Null) {
    return "Null";
  }
  return "OpenAI { model: " + util::debug_text(model) +
         ", base_url: " + util::debug_text(base_url) + " }";
}

std::string default_openai_model() { return "text-embedding-3-small"; }
std::string default_openai_base() { return "https://api.openai.com/v1"; }

Result<Config> Config::load(const std::optional<std::filesystem::path>& path) {
  // With no path given, the name is resolved against the current working directory.
  std::filesystem::path file = path.value_or(std::filesystem::path("brenmoor.toml"));
  struct stat info {};
  // Only a stat failure yields the defaults. A file that exists but cannot be read fails below
  // with the reading error.
  if (::stat(file.c_str(), &info) != 0) {
    // No readable metadata (absent, unreachable, dangling link): the defaults, unchecked.
    return defaults();
  }
  auto text = util::read_text_file(file);
  if (!text) {
    return fail(std::move(text.error()).with_context("reading config " + util::path_text(file)));
  }
  auto raw = parse_raw(*text);
  if (!raw) {
    return fail(std::move(raw.error()).with_context("parsing brenmoor.toml"));
  }
  // Validation runs on the merged values. A file that sets only chunk_size = 50 is therefore
  // checked against the default chunk_overlap.
  KV_TRY(Config config, merge(defaults(), std::move(*raw)));
  if (auto valid = validate(config); !valid) {
    return fail(std::move(valid.error()));
  }
  return config;
}

// Rules are tested in a fixed order and the first broken one is returned. Example: chunk_overlap
// 100 with chunk_size 100 fails, because the overlap must be strictly smaller. Example:
// no_match_threshold 0.3 with low_sim_threshold 0.25 fails the ordering rule even though both lie
// within [-1, 1].
Status Config::validate(const Config& c) {
  using util::format_float;
  if (c.chunk_size == 0) {
    return fail("chunk_size must be > 0");
  }
  if (c.top_k == 0) {
    return fail("top_k must be > 0");
  }
  if (c.chunk_overlap >= c.chunk_size) {
    return fail("chunk_overlap (" + std::to_string(c.chunk_overlap) + ") must be < chunk_size (" +
                std::to_string(c.chunk_size) + ")");
  }
  if (c.max_tokens < c.min_tokens) {
    return fail("max_tokens (" + std::to_string(c.max_tokens) + ") must be >= min_tokens (" +
                std::to_string(c.min_tokens) + ")");
  }
  if (!within(c.low_sim_threshold, -1.0f, 1.0f)) {
    return fail("low_sim_threshold must be in [-1, 1], got " + format_float(c.low_sim_threshold));
  }
  if (!within(c.no_match_threshold, -1.0f, 1.0f)) {
    return fail("no_match_threshold must be in [-1, 1], got " + format_float(c.no_match_threshold));
  }
  if (c.no_match_threshold > c.low_sim_threshold) {
    return fail("no_match_threshold (" + format_float(c.no_match_threshold) +
                ") must be <= low_sim_threshold (" + format_float(c.low_sim_threshold) + ")");
  }
  if (!within(c.dominant_threshold, 0.0f, 1.0f)) {
    return fail("dominant_threshold must be in [0, 1], got " + format_float(c.dominant_threshold));
  }
  return {};
}

// Matching is case-insensitive. "openai" keeps an existing openai embedder's model and base URL
// and only installs the defaults when the current embedder is not openai. The result is not passed
// through validate.
Status apply_embedder_override(Config& config, const std::optional<std::string>& value) {
  if (!value) {
    return {};
  }
  std::string lowered = util::to_lower(*value);
  if (lowered == "null") {
    config.embedder = EmbedderConfig::null();
    return {};
  }
  if (lowered == "openai") {
    if (!config.embedder.is_openai()) {
      config.embedder = EmbedderConfig::openai(default_openai_model(), default_openai_base());
    }
    return {};
  }
  return fail("unknown embedder override: " + lowered);
}

}  // namespace kelvane::config
