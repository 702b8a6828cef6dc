// The OpenAI embedder against a fake embeddings server on 127.0.0.1 inside the test process.

#include "embeddings/openai.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "embeddings/embedder.h"

namespace kelvane::embeddings {
namespace {

constexpr const char* TEST_KEY = "sk-test-secret-7f3a";
constexpr const char* ECHO = "<echo>";

// A delay longer than any time-out of these tests: the reply stalls until the server stops.
constexpr int STALL_MS = 120000;

// One reply of the fake server. The body "<echo>" answers one vector per input text, whose
// single component is the text read as a number. Both delays end early when the server stops.
struct Canned {
  int status = 200;
  std::string body = ECHO;
  int delay_ms = 0;       // before the headers
  int body_delay_ms = 0;  // after the headers, before the body
};

struct Recorded {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::size_t inputs = 0;
};

std::string echo_reply(const std::vector<std::string>& inputs) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    out += i == 0 ? "" : ",";
    out += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)" +
           std::to_string(std::atof(inputs[i].c_str())) + "]}";
  }
  return out + R"(],"model":"m"})";
}

std::vector<std::string> request_inputs(const std::string& body) {
  simdjson::dom::parser parser;
  std::vector<std::string> out;
  for (auto item : parser.parse(body)["input"].get_array()) {
    out.emplace_back(std::string_view(item.get_string()));
  }
  return out;
}

// Answers the canned replies in turn (the last one again once they run out) and records every
// request it receives. A request is recorded when the server's own thread has read it, which
// may be after the client gave up on it: a test whose client returns without a reply waits for
// the requests it expects (wait_for_requests) rather than assuming the server kept pace.
class FakeServer {
 public:
  explicit FakeServer(std::vector<Canned> replies) : m_replies(std::move(replies)) {
    m_server.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, leaving the thread blocked for good.
    while (!m_server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeServer() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_server.stop();
    m_thread.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }
  std::vector<Recorded> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // The requests once at least `n` have been recorded, or after a minute without them (a bound
  // no loaded machine comes near, which only keeps a broken test from hanging).
  std::vector<Recorded> wait_for_requests(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_requests.size() >= n; });
    return m_requests;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Canned reply;
    std::vector<std::string> inputs = request_inputs(req.body);
    {
      std::lock_guard lock(m_mutex);
      reply = m_replies[std::min(m_requests.size(), m_replies.size() - 1)];
      m_requests.push_back({req.path, req.get_header_value("authorization"),
                            req.get_header_value("content-type"), req.body, inputs.size()});
    }
    m_changed.notify_all();
    pause(reply.delay_ms);
    res.status = reply.status;
    std::string content = reply.body == ECHO ? echo_reply(inputs) : reply.body;
    if (reply.body_delay_ms == 0) {
      res.set_content(content, "application/json");
      return;
    }
    // The headers go out before the provider is first asked for the body.
    res.set_content_provider(content.size(), "application/json",
                             [this, content, delay = reply.body_delay_ms](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 pause(delay);
                               }
                               return sink.write(content.data() + offset, length);
                             });
  }

  // Sleeps for `ms`, or until the server stops.
  void pause(int ms) {
    if (ms <= 0) {
      return;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping; });
  }

  std::vector<Canned> m_replies;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::vector<Recorded> m_requests;
};

class OpenAIEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 127.0.0.1 is not exempt from proxies, so none may be configured.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  static std::unique_ptr<OpenAIEmbedder> make(const std::string& base_url,
                                              std::uint64_t max_retries = 3,
                                              std::uint64_t timeout_ms = 5000,
                                              std::size_t max_reply_bytes = 1u << 20) {
    OpenAISettings s;
    s.api_key = TEST_KEY;
    s.model = "m";
    s.base_url = base_url;
    s.max_retries = max_retries;
    s.retry_backoff_ms = 1;
    s.request_timeout_ms = timeout_ms;
    s.max_reply_bytes = max_reply_bytes;
    Result<std::unique_ptr<OpenAIEmbedder>> embedder = OpenAIEmbedder::create(std::move(s));
    if (!embedder) {
      ADD_FAILURE() << embedder.error().describe();
      return nullptr;
    }
    return std::move(*embedder);
  }
};

std::vector<std::string> numbered_texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::to_string(i));
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

TEST_F(OpenAIEmbedderTest, EmptyListMakesNoRequest) {
  FakeServer server({Canned{}});
  auto out = make(server.base_url())->embed_batch({});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAIEmbedderTest, BatchesInOrderWithHeadersAndBody) {
  FakeServer server({Canned{}});
  auto embedder = make(server.base_url() + "///");
  EXPECT_EQ(embedder->dim(), 1536u);
  const auto texts = numbered_texts(100);
  auto out = embedder->embed_batch(views(texts));
  ASSERT_TRUE(out) << out.error().describe();
  ASSERT_EQ(out->size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ((*out)[i], Vector{static_cast<float>(i)});
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].inputs, 64u);
  EXPECT_EQ(requests[1].inputs, 36u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + TEST_KEY);
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[1].body,
            request_body(std::vector<std::string_view>(texts.begin() + 64, texts.end()), "m"));
}

TEST_F(OpenAIEmbedderTest, LongTextsGoTwoPerBatch) {
  FakeServer server({Canned{}});
  std::string text = "w";
  for (int i = 1; i < 1000; ++i) {
    text += " w";
  }
  auto out = make(server.base_url())->embed_batch({text, text, text, ""});
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(out->size(), 4u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].inputs, 2u);
  EXPECT_EQ(requests[1].inputs, 2u);
}

TEST_F(OpenAIEmbedderTest, BuildEmbedderSendsTheEnvironmentKey) {
  FakeServer server({Canned{}});
  ::setenv("OPENAI_API_KEY", "env-key", 1);
  config::Config config;
  config.embedder = config::EmbedderConfig::openai("text-embedding-3-small", server.base_url());
  auto embedder = build_embedder(config);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(embedder);
  ASSERT_TRUE((*embedder)->embed_batch({"1"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer env-key");
  EXPECT_EQ(requests[0].body, R"({"input":["1"],"model":"text-embedding-3-small"})");
}

TEST_F(OpenAIEmbedderTest, StatusesRetriesAndReplyFailures) {
  const std::string long_body = std::string(200, 'x') + std::string(100, 'y');
  const std::string retried = "openai embedding request failed after retries: ";
  struct Case {
    const char* name;
    std::vector<Canned> replies;
    std::uint64_t max_retries;
    std::size_t attempts;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"three 503 with two retries",
       {{503, "busy"}, {503, "busy"}, {503, "still busy"}},
       2,
       3,
       retried + "openai embedding error status 503: still busy"},
      {"429 then success", {{429, "slow down"}, {200, ECHO}}, 3, 2, ""},
      {"500 and 502 then 201", {{500, ""}, {502, ""}, {201, ECHO}}, 3, 3, ""},
      {"no retries means one attempt",
       {{500, "boom"}},
       0,
       1,
       retried + "openai embedding error status 500: boom"},
      {"401 is not retried",
       {{401, "bad key"}},
       3,
       1,
       "openai embedding error status 401: bad key"},
      {"404 with empty body", {{404, ""}}, 3, 1, "openai embedding error status 404"},
      {"error body cut at 200 characters",
       {{400, long_body}},
       3,
       1,
       "openai embedding error status 400: " + std::string(200, 'x')},
      {"one item too few",
       {{200, R"({"data":[{"embedding":[1]}]})"}},
       3,
       1,
       "openai embedding count mismatch: expected 2, got 1"},
      {"one item too many",
       {{200, R"({"data":[{"embedding":[1]},{"embedding":[2]},{"embedding":[3]}]})"}},
       3,
       1,
       "openai embedding count mismatch: expected 2, got 3"},
      {"unparsable reply", {{200, "{\"data\":[\xFF]}"}}, 3, 1, "parsing openai embedding response"},
      {"success body over the size cap",
       {{200, std::string(5000, ' ') + "{\"data\":[]}"}},
       3,
       1,
       "parsing openai embedding response"},
      {"error body over the size cap reads as empty",
       {{503, std::string(5000, 'z')}},
       1,
       2,
       retried + "openai embedding error status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.replies);
    auto out = make(server.base_url(), c.max_retries, 5000, 4096)->embed_batch({"1", "2"});
    EXPECT_EQ(server.requests().size(), c.attempts);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().describe();
      EXPECT_EQ(*out, (std::vector<Vector>{{1.0f}, {2.0f}}));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
      EXPECT_EQ(out.error().describe().find(TEST_KEY), std::string::npos);
    }
  }
}

TEST_F(OpenAIEmbedderTest, ItemsAreTakenInArrayOrderWhateverTheIndexSays) {
  FakeServer server({{200, R"({"data":[{"index":1,"embedding":[9],"extra":{"a":[]}},)"
                           R"({"index":0,"embedding":[8]}],"usage":null})"}});
  auto out = make(server.base_url())->embed_batch({"a", "b"});
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(*out, (std::vector<Vector>{{9.0f}, {8.0f}}));
}

TEST_F(OpenAIEmbedderTest, FailingBatchStopsTheCall) {
  FakeServer server({Canned{}, {401, "no"}, Canned{}});
  auto out = make(server.base_url())->embed_batch(views(numbered_texts(130)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "openai embedding error status 401: no");
  EXPECT_EQ(server.requests().size(), 2u);  // the third batch is never sent
}

TEST_F(OpenAIEmbedderTest, TimeOutsAreRetriedTransportFailures) {
  FakeServer server({{200, ECHO, STALL_MS}});
  auto out = make(server.base_url(), 2, 250)->embed_batch({"1"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("openai embedding request failed after retries: ", 0), 0u)
      << out.error().message();
  EXPECT_EQ(server.wait_for_requests(3).size(), 3u);
}

// The time-out bounds the wait for the reply and, afresh, the reading of its body: a reply that
// takes most of it to arrive and a body that takes most of it again is read in full (with more
// than a second to spare on each, for a loaded machine). A stall is reported in libcurl's words,
// also on a kept-alive connection.
TEST_F(OpenAIEmbedderTest, TheTimeOutBoundsTheReplyAndItsBodySeparately) {
  const std::string retried = "openai embedding request failed after retries: ";
  struct Case {
    const char* name;
    std::vector<Canned> replies;
    std::size_t texts;
    std::uint64_t timeout_ms;
    std::size_t requests;
    std::string error;  // the start of the whole chain; empty: success
  };
  const Case cases[] = {
      {"each wait within the time-out, both together beyond it",
       {{200, ECHO, 1800, 1800}},
       2,
       3000,
       1,
       ""},
      {"the headers stall",
       {{200, ECHO, STALL_MS, 0}},
       2,
       200,
       1,
       retried + "Operation timed out after "},
      {"the body stalls",
       {{200, ECHO, 0, STALL_MS}},
       2,
       200,
       1,
       "parsing openai embedding response: Operation timed out after "},
      {"the second batch's headers stall on the kept-alive connection",
       {Canned{}, {200, ECHO, STALL_MS, 0}},
       65,
       200,
       2,
       retried + "Operation timed out after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.replies);
    auto out =
        make(server.base_url(), 0, c.timeout_ms)->embed_batch(views(numbered_texts(c.texts)));
    EXPECT_EQ(server.wait_for_requests(c.requests).size(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().describe();
      EXPECT_EQ(out->size(), c.texts);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().describe().rfind(c.error, 0), 0u) << out.error().describe();
    }
  }
}

// A key with a line break or NUL would break the header block; it is refused before any request,
// with a message that names the character and not the key.
TEST_F(OpenAIEmbedderTest, KeysThatCannotGoIntoAHeaderAreRefused) {
  struct Case {
    const char* name;
    std::string key;
    std::string error;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"trailing line feed", TEST_KEY + "\n"s,
       "OPENAI_API_KEY contains a line feed, which cannot be sent in a request header"},
      {"carriage return inside", "sk-test\rcontent-length: 0"s,
       "OPENAI_API_KEY contains a carriage return, which cannot be sent in a request header"},
      {"NUL", "sk-test\0secret"s,
       "OPENAI_API_KEY contains a NUL character, which cannot be sent in a request header"},
  };
  FakeServer server({Canned{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAISettings s;
    s.api_key = c.key;
    s.model = "m";
    s.base_url = server.base_url();
    auto embedder = OpenAIEmbedder::create(std::move(s));
    ASSERT_FALSE(embedder);
    EXPECT_EQ(embedder.error().describe(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAIEmbedderTest, RefusedConnectionsAreRetriedTransportFailures) {
  std::string base_url;
  {
    FakeServer closed({Canned{}});
    base_url = closed.base_url();
  }
  auto out = make(base_url, 1)->embed_batch({"1"});
  ASSERT_FALSE(out);
  const std::string& message = out.error().message();
  EXPECT_EQ(message.rfind("openai embedding request failed after retries: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("openai embedding request failed after retries: ").size());
  EXPECT_EQ(out.error().describe().find(TEST_KEY), std::string::npos);
}

TEST_F(OpenAIEmbedderTest, OnlyHttpAndHttpsAreSpoken) {
  auto out = make("file:///etc", 0)->embed_batch({"1"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("openai embedding request failed after retries: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane::embeddings
