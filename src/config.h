#pragma once
// The effective configuration: defaults, the brenmoor.toml file merged over them, validation with
// its exact messages, and the --embedder override. Built once per run by app, read-only after.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelvane::config {

// Which embedder is built: the offline hashing embedder, or the OpenAI endpoint.
struct EmbedderConfig {
  enum class Kind { Null, OpenAI };
  Kind kind = Kind::Null;
  std::string model;     // OpenAI only
  std::string base_url;  // OpenAI only

  static EmbedderConfig null() { return {}; }
  static EmbedderConfig openai(std::string model, std::string base_url) {
    return {Kind::OpenAI, std::move(model), std::move(base_url)};
  }
  bool is_openai() const { return kind == Kind::OpenAI; }
  // "Null", or OpenAI { model: "M", base_url: "U" } with both texts in their debug form.
  std::string debug_text() const;
  bool operator==(const EmbedderConfig&) const = default;
};

std::string default_openai_model();  // "text-embedding-3-small"
std::string default_openai_base();   // the provider's public v1 API base, no trailing slash

// The embedding cache's folder when none is configured, and the name of its file in any cache
// folder.
inline constexpr std::string_view DEFAULT_CACHE_DIR = ".brenmoor-cache";
inline constexpr std::string_view CACHE_FILE_NAME = "embeddings.json";

struct Config {
  std::uint64_t chunk_size = 400;
  std::uint64_t chunk_overlap = 40;
  std::uint64_t max_tokens = 1200;
  std::uint64_t min_tokens = 60;
  std::uint64_t top_k = 5;
  float dominant_threshold = 0.3f;
  std::vector<std::string> required_metadata = {"product", "region", "version"};
  EmbedderConfig embedder;
  std::filesystem::path cache_dir = DEFAULT_CACHE_DIR;
  float low_sim_threshold = 0.35f;
  float no_match_threshold = 0.25f;
  std::uint64_t max_retries = 3;
  std::uint64_t retry_backoff_ms = 300;
  std::uint64_t request_timeout_ms = 15000;
  std::uint64_t seed = 42;

  // The built-in defaults.
  static Config defaults() { return Config{}; }
  // Reads `path` (or brenmoor.toml in the working directory), merges it over the defaults and
  // validates; a file whose metadata cannot be read gives the defaults unvalidated.
  static Result<Config> load(const std::optional<std::filesystem::path>& path);
  // Fails with the message of the first broken rule.
  static Status validate(const Config& config);
  // The embedding cache file: CACHE_FILE_NAME in cache_dir.
  std::filesystem::path cache_file() const { return cache_dir / CACHE_FILE_NAME; }
};

// The --embedder option: "null" or "openai" in any letter case; fails with
// "unknown embedder override: {}" and leaves the configuration unchanged otherwise.
Status apply_embedder_override(Config& config, const std::optional<std::string>& value);

}  // namespace kelvane::config
