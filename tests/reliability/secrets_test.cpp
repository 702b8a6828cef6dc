// The API key never leaves the request header: the real binary, run with a unique marker as
// OPENAI_API_KEY through every failure path of the embedder, shows the marker in no output, no
// error line, no artifact and no cache file, also when the endpoint echoes the key back.

#include <gtest/gtest.h>

#include <random>

#include "fake_endpoint.h"
#include "test_support.h"

namespace kelvane::testing {
namespace {

std::string unique_marker() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(gen()));
  return std::string("sk-kelvane-marker-") + hex;
}

// A corpus of two one-chunk documents and two queries; the run writes its artifacts below out/.
void write_project(const TempDir& dir, const std::string& base_url) {
  dir.write("docs/a.md", "# Keys\nRotate the signing keys every month.\n");
  dir.write("docs/b.md", "# Refunds\nRefunds are paid within ten days.\n");
  dir.write("q.txt", "how do I rotate keys\nwhen are refunds paid\n");
  dir.write("brenmoor.toml", openai_config(base_url, 300));
}

struct Case {
  const char* name;
  EndpointSpec spec;
  bool closed = false;     // no endpoint at all: the connection is refused
  bool via_proxy = false;  // proxies point at a closed port
  int exit_code = 1;
  std::string err_prefix;       // what the error line starts with
  std::string key_suffix = "";  // appended to the marker to form the key
};

const std::string ECHO_BODY = R"({"error":{"message":"Incorrect API key provided: {auth}"}})";
// What the error line shows of the echo: the key masked.
const std::string MASKED_ECHO =
    R"({"error":{"message":"Incorrect API key provided: Bearer [redacted]"}})" + std::string("\n");
const std::string AFTER_RETRIES = "Error: openai embedding request failed after retries: ";

TEST(SecretsTest, MarkerAppearsNowhereOnAnyFailurePath) {
  const Case cases[] = {
      {"refused connection", EndpointSpec{}, true, false, 1, AFTER_RETRIES},
      {"time-out", EndpointSpec::slow(800), false, false, 1, AFTER_RETRIES},
      {"401 echoing the key", EndpointSpec::answer(401, ECHO_BODY), false, false, 1,
       "Error: openai embedding error status 401: " + MASKED_ECHO},
      {"429 echoing the key", EndpointSpec::answer(429, ECHO_BODY), false, false, 1,
       AFTER_RETRIES + "openai embedding error status 429: " + MASKED_ECHO},
      {"500 echoing the key", EndpointSpec::answer(500, ECHO_BODY), false, false, 1,
       AFTER_RETRIES + "openai embedding error status 500: " + MASKED_ECHO},
      {"bad JSON holding the key", EndpointSpec::answer(200, "not json {auth}"), false, false, 1,
       "Error: parsing openai embedding response\n"},
      {"count mismatch", EndpointSpec::of(Behaviour::OneVectorLess), false, false, 1,
       "Error: openai embedding count mismatch: expected 2, got 1\n"},
      {"proxy failure", EndpointSpec{}, false, true, 1, AFTER_RETRIES},
      {"success", EndpointSpec{}, false, false, 0, ""},
      {"key read with its line feed", EndpointSpec{}, false, false, 1,
       "Error: OPENAI_API_KEY contains a line feed, which cannot be sent in a request header\n",
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = unique_marker();
    std::optional<FakeEndpoint> endpoint;
    int port = closed_port();
    if (!c.closed) {
      endpoint.emplace(c.spec);
      port = endpoint->port();
    }
    TempDir dir;
    write_project(dir, local_base_url(port));
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env["OPENAI_API_KEY"] = marker + c.key_suffix;
    if (c.via_proxy) {
      std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
      opts.env["http_proxy"] = proxy;
      opts.env["https_proxy"] = proxy;
    }
    RunResult r =
        run_kelvane({"simulate", "docs", "--queries", "q.txt", "--artifacts-dir", "out"}, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    if (endpoint && c.spec.behaviour == Behaviour::Status) {
      EXPECT_GT(endpoint->requests(), 0);  // the key really went out and came back
    }
    if (endpoint && !c.key_suffix.empty()) {
      EXPECT_EQ(endpoint->requests(), 0);  // refused before any request
    }
    EXPECT_EQ(r.out.find(marker), std::string::npos);
    EXPECT_EQ(r.err.find(marker), std::string::npos) << r.err;
    for (const auto& [path, content] : files_below(dir.path())) {
      if (path.filename() == "brenmoor.toml") {
        continue;
      }
      EXPECT_EQ(content.find(marker), std::string::npos) << path;
    }
  }
}

}  // namespace
}  // namespace kelvane::testing
