/*
 * Tests how a configuration is loaded, validated and overridden. Config::load builds a Config on
 * top of the defaults from TOML text. It refuses any syntax or type problem with one fixed
 * message, then applies Config::validate, whose rules run in a fixed order so only the first
 * broken one is reported. The embedder can come from flat keys, an [embedder] table, an inline
 * table or a string array, and the table-driven cases pin down which form wins and how provider
 * names are matched. apply_embedder_override is tested on its own.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_support.h"

namespace kelvane::config {
namespace {

using kelvane::testing::TempDir;

// Writes the text into a fresh TempDir and loads that path, so every case reads its own file; the
// file name never appears in an expected message.
Result<Config> load_text(const std::string& toml) {
  TempDir dir;
  return Config::load(dir.write("any-name.toml", toml));
}

// Unknown keys and tables, such as the misspelt chunk_szie or [other], are ignored rather than
// refused, and an empty file yields the default values.
TEST(ConfigLoad, AcceptedFiles) {
  struct Case {
    std::string name;
    std::string toml;
    std::function<void(const Config&)> check;
  };
  // The base URL expected whenever an openai embedder is configured without base_url, whether from
  // flat keys, a table or a two-element array.
  const std::string base = default_openai_base();
  const std::vector<Case> cases = {
      {"empty file gives the defaults", "", [](const Config& c) { EXPECT_EQ(c.chunk_size, 400u); }},
      {"every number key",
       "chunk_size = 500\nchunk_overlap = 0\nmax_tokens = 9\nmin_tokens = 9\ntop_k = 1\n"
       "max_retries = 0\nretry_backoff_ms = 1\nrequest_timeout_ms = 2\nseed = 9223372036854775807\n"
       "dominant_threshold = 1\nlow_sim_threshold = -1\nno_match_threshold = -1.0\n",
       [](const Config& c) {
         EXPECT_EQ(c.chunk_size, 500u);
         EXPECT_EQ(c.chunk_overlap, 0u);
         EXPECT_EQ(c.max_tokens, 9u);
         EXPECT_EQ(c.min_tokens, 9u);
         EXPECT_EQ(c.top_k, 1u);
         EXPECT_EQ(c.max_retries, 0u);
         EXPECT_EQ(c.retry_backoff_ms, 1u);
         EXPECT_EQ(c.request_timeout_ms, 2u);
         // 9223372036854775807 is the largest signed 64-bit integer, the largest TOML allows, and
         // it must reach seed unchanged.
         EXPECT_EQ(c.seed, 9223372036854775807u);
         // Integer literals in threshold keys are accepted and converted, so 1 and -1 compare
         // equal to 1.0f and -1.0f.
         EXPECT_EQ(c.dominant_threshold, 1.0f);
         EXPECT_EQ(c.low_sim_threshold, -1.0f);
         EXPECT_EQ(c.no_match_threshold, -1.0f);
       }},
      {"thresholds to the nearest f32", "low_sim_threshold = 0.35\nno_match_threshold = 0.1\n",
       [](const Config& c) {
         // Thresholds are held as float, so the TOML value 0.35 must come out equal to the float
         // literal 0.35f, the nearest float.
         EXPECT_EQ(c.low_sim_threshold, 0.35f);
         EXPECT_EQ(c.no_match_threshold, 0.1f);
       }},
      {"metadata, cache dir, unknown and misspelt keys",
       "required_metadata = []\ncache_dir = \"c/d\"\nchunk_szie = 3\n[other]\nx = 1\n",
       [](const Config& c) {
         EXPECT_TRUE(c.required_metadata.empty());
         EXPECT_EQ(c.cache_dir, "c/d");
         EXPECT_EQ(c.chunk_size, 400u);
       }},
      {"flat provider, any letter case", "provider = \"OpenAI\"\n",
       [base](const Config& c) {
         // The flat provider key matches in any letter case; with no model or base_url, the
         // default model and base are filled in.
         EXPECT_EQ(c.embedder, EmbedderConfig::openai("text-embedding-3-small", base));
       }},
      {"flat provider with model and base",
       "provider = \"openai\"\nmodel = \"m\"\nbase_url = \"u\"\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::openai("m", "u")); }},
      {"flat model alone is ignored", "model = \"x\"\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::null()); }},
      {"table wins over flat keys",
       "provider = \"bogus\"\nmodel = \"flat\"\n[embedder]\nprovider = \"null\"\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::null()); }},
      {"table openai default base", "[embedder]\nprovider = \"openai\"\nmodel = \"m\"\nextra = 1\n",
       [base](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::openai("m", base)); }},
      {"inline table", "embedder = { provider = \"openai\", model = \"m\", base_url = \"b\" }\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::openai("m", "b")); }},
      {"array forms", "embedder = [\"openai\", \"m\"]\n",
       [base](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::openai("m", base)); }},
      {"array with base", "embedder = [\"openai\", \"m\", \"b\"]\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::openai("m", "b")); }},
      {"array null", "embedder = [\"null\"]\n",
       [](const Config& c) { EXPECT_EQ(c.embedder, EmbedderConfig::null()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_text(c.toml);
    // On a wrong refusal the failure output shows the error's describe() text.
    ASSERT_TRUE(config) << config.error().describe();
    c.check(*config);
  }
}

// Every refused file gives its message with no exit code. Syntax errors, repeated keys and values
// of the wrong type or sign all give the single parsing message. So does an embedder given as a
// plain string, an array of tables or an array of the wrong length. The remaining cases get past
// parsing and fail in provider lookup or validation.
TEST(ConfigLoad, RefusedFiles) {
  struct Case {
    std::string name;
    std::string toml;
    std::string message;
  };
  // The name is fixed: load_text writes any-name.toml, yet the message names brenmoor.toml.
  const std::string unreadable = "parsing brenmoor.toml";
  // Inside [embedder] the provider tag is required and case-sensitive. The flat provider is
  // lower-cased, non-ASCII letters included, and reported with its leading blank kept. Missing
  // keys take their defaults before validation, so low_sim_threshold 0.2 fails against the default
  // no_match_threshold 0.25. Likewise, chunk_overlap 400 fails against the default chunk_size 400.
  // 1e40 does not fit a float, becomes infinity and fails the range check.
  const std::vector<Case> cases = {
      {"syntax error", "chunk_size = \n", unreadable},
      {"repeated key", "top_k = 1\ntop_k = 2\n", unreadable},
      {"negative integer", "top_k = -1\n", unreadable},
      {"float for an integer key", "chunk_size = 400.0\n", unreadable},
      {"bool for an integer key", "seed = true\n", unreadable},
      {"string for a threshold", "low_sim_threshold = \"0.3\"\n", unreadable},
      {"non-string metadata", "required_metadata = [\"a\", 1]\n", unreadable},
      {"cache dir not a string", "cache_dir = 3\n", unreadable},
      {"flat model not a string", "model = 3\n", unreadable},
      {"tag letter case", "[embedder]\nprovider = \"OpenAI\"\nmodel = \"m\"\n", unreadable},
      {"tag missing", "[embedder]\nmodel = \"m\"\n", unreadable},
      {"tag not a string", "embedder = { provider = 1 }\n", unreadable},
      {"openai without model", "[embedder]\nprovider = \"openai\"\n", unreadable},
      {"embedder string", "embedder = \"null\"\n", unreadable},
      {"array of tables", "[[embedder]]\nprovider = \"null\"\n", unreadable},
      {"array openai too short", "embedder = [\"openai\"]\n", unreadable},
      {"array openai too long", "embedder = [\"openai\", \"m\", \"b\", \"x\"]\n", unreadable},
      {"array null with extra", "embedder = [\"null\", \"x\"]\n", unreadable},
      {"empty array", "embedder = []\n", unreadable},
      {"unknown flat provider keeps the blank", "provider = \" openai\"\n",
       "unknown provider in config:  openai"},
      {"flat provider lower-cased in message", "provider = \"ÖPEN\"\n",
       "unknown provider in config: öpen"},
      {"overlap against the default size", "chunk_overlap = 400\n",
       "chunk_overlap (400) must be < chunk_size (400)"},
      {"file validated before overrides", "low_sim_threshold = 0.2\n",
       "no_match_threshold (0.25) must be <= low_sim_threshold (0.2)"},
      {"huge float is infinity", "low_sim_threshold = 1e40\n",
       "low_sim_threshold must be in [-1, 1], got inf"},
      {"top_k zero", "top_k = 0\n", "top_k must be > 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_text(c.toml);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
    EXPECT_EQ(config.error().exit_code(), std::nullopt);
  }
}

// A missing file yields the defaults. A directory, or a file that is not valid UTF-8, fails at
// reading rather than parsing, with a message naming the path given.
TEST(ConfigLoad, FileSystemCases) {
  TempDir dir;
  // Absent file: the defaults, not even validated.
  auto absent = Config::load(dir / "missing.toml");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->chunk_size, 400u);

  auto directory = Config::load(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "reading config " + dir.path().string());

  auto bad_utf8 = Config::load(dir.write("latin1.toml", "model = \"\xe9\"\n"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(), "reading config " + (dir / "latin1.toml").string());
}

// With nullopt, load looks for brenmoor.toml in the working directory. Because that file exists,
// it is validated and chunk_size 0 is refused, unlike the absent-file case.
TEST(ConfigLoad, DefaultFileInWorkingDirectory) {
  TempDir dir;
  dir.write("brenmoor.toml", "chunk_size = 0\n");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto loaded = Config::load(std::nullopt);
  // Restored before the assertions: a failing ASSERT returns at once and would leave later tests
  // in the temporary directory.
  std::filesystem::current_path(old);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "chunk_size must be > 0");
}

// Each case breaks rules on top of Config::defaults() and expects the first failure's message.
// Floats print briefly (0.4, -1.5, NaN), and the messages show the defaults min_tokens 60 and
// low_sim_threshold 0.35.
TEST(ConfigValidate, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;  // empty: valid
  };
  // NaN fails the [-1, 1] check even though every comparison with it is false; the message spells
  // it NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"bounds inclusive and equal thresholds",
       [](Config& c) {
         c.low_sim_threshold = 1.0f;
         c.no_match_threshold = 1.0f;
         c.dominant_threshold = 0.0f;
         // Bounds are inclusive: 1.0 for both thresholds, 0.0 for dominant, and max_tokens equal
         // to min_tokens all pass.
         c.max_tokens = c.min_tokens;
       },
       ""},
      {"chunk size first",
       [](Config& c) {
         c.chunk_size = 0;
         // With two rules broken, the chunk_size message wins, so chunk_size is checked before
         // top_k.
         c.top_k = 0;
       },
       "chunk_size must be > 0"},
      {"top_k", [](Config& c) { c.top_k = 0; }, "top_k must be > 0"},
      {"max below min", [](Config& c) { c.max_tokens = 59; },
       "max_tokens (59) must be >= min_tokens (60)"},
      {"low sim nan", [nan](Config& c) { c.low_sim_threshold = nan; },
       "low_sim_threshold must be in [-1, 1], got NaN"},
      {"no match below -1", [](Config& c) { c.no_match_threshold = -1.5f; },
       "no_match_threshold must be in [-1, 1], got -1.5"},
      {"order of thresholds", [](Config& c) { c.no_match_threshold = 0.4f; },
       "no_match_threshold (0.4) must be <= low_sim_threshold (0.35)"},
      {"dominant", [](Config& c) { c.dominant_threshold = 1.25f; },
       "dominant_threshold must be in [0, 1], got 1.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh defaults, so no change leaks into the next case.
    Config config = Config::defaults();
    c.change(config);
    auto status = Config::validate(config);
    if (c.message.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

// apply_embedder_override changes config in place and returns a status. nullopt leaves the
// embedder alone, and names are lower-cased before matching, as the "none" message shows.
// Switching from null to openai fills in the default model and base, but an existing openai
// setting keeps its own. A refused name leaves the embedder as it was, and the empty string is
// refused too.
TEST(ConfigOverride, Embedder) {
  Config config = Config::defaults();
  ASSERT_TRUE(apply_embedder_override(config, std::nullopt));
  EXPECT_EQ(config.embedder, EmbedderConfig::null());

  ASSERT_TRUE(apply_embedder_override(config, std::string("OPENAI")));
  EXPECT_EQ(config.embedder, EmbedderConfig::openai(default_openai_model(), default_openai_base()));

  config.embedder = EmbedderConfig::openai("own", "base");
  ASSERT_TRUE(apply_embedder_override(config, std::string("openai")));
  EXPECT_EQ(config.embedder, EmbedderConfig::openai("own", "base"));

  auto refused = apply_embedder_override(config, std::string("None"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown embedder override: none");
  EXPECT_EQ(config.embedder, EmbedderConfig::openai("own", "base"));

  EXPECT_FALSE(apply_embedder_override(config, std::string("")));
  ASSERT_TRUE(apply_embedder_override(config, std::string("Null")));
  EXPECT_EQ(config.embedder, EmbedderConfig::null());
}

// debug_text prints the variant name and, for openai, each field quoted, with quote, backslash and
// newline escaped: a"b prints as "a\"b".
TEST(ConfigEmbedder, DebugText) {
  EXPECT_EQ(EmbedderConfig::null().debug_text(), "Null");
  EXPECT_EQ(
      EmbedderConfig::openai("text-embedding-3-small", default_openai_base()).debug_text(),
      "OpenAI { model: \"text-embedding-3-small\", base_url: \"https://api.openai.com/v1\" }");
  EXPECT_EQ(EmbedderConfig::openai("a\"b", "c\\d\n").debug_text(),
            "OpenAI { model: \"a\\\"b\", base_url: \"c\\\\d\\n\" }");
}

}  // namespace
}  // namespace kelvane::config
