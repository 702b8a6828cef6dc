#include "embeddings/openai.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "embeddings/json_dom.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace kelvane::embeddings {
namespace {

constexpr std::size_t max_batch = 64;
constexpr std::uint64_t max_batch_tokens = 2000;
constexpr std::size_t error_excerpt_chars = 200;
constexpr std::string_view redacted = "[redacted]";

struct HttpReply {
  long status = 0;
  std::string body;
  // Why the body could not be read in full (transfer error or size cap); empty when it was.
  std::string body_error;
};

struct BodySink {
  std::size_t limit = 0;
  std::string body;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->overflow = true;
    return 0;  // makes libcurl abort the transfer
  }
  try {
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

Error curl_error(CURLcode code) { return Error(curl_easy_strerror(code)); }

bool is_retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

void sleep_backoff(std::uint64_t attempt, std::uint64_t step_ms) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t factor = attempt + 1;
  std::uint64_t ms = (step_ms != 0 && factor > cap / step_ms) ? cap : factor * step_ms;
  if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }
}

}  // namespace

// libcurl easy handle reused for every request of the embedder, so connections are kept alive.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(const OpenAISettings& settings);
  ~HttpClient() {
    curl_slist_free_all(m_headers);
    curl_easy_cleanup(m_curl);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply, possibly with an unreadable body, or the transport failure when none arrived.
  Result<HttpReply> post(const std::string& url, const std::string& body);

 private:
  HttpClient() = default;
  Status configure(const std::string& api_key, std::uint64_t timeout_ms);

  std::size_t m_max_reply_bytes = 0;
  CURL* m_curl = nullptr;
  curl_slist* m_headers = nullptr;
  char m_error[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<HttpClient>> HttpClient::create(const OpenAISettings& settings) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return fail(curl_error(global));
  }
  std::unique_ptr<HttpClient> client(new HttpClient());
  client->m_curl = curl_easy_init();
  if (client->m_curl == nullptr) {
    return fail("failed to initialise the HTTP client");
  }
  client->m_max_reply_bytes = settings.max_reply_bytes;
  if (auto s = client->configure(settings.api_key, settings.request_timeout_ms); !s) {
    return fail(std::move(s.error()));
  }
  return client;
}

Status HttpClient::configure(const std::string& api_key, std::uint64_t timeout_ms) {
  // libcurl's timeout 0 means "none"; a zero time-out here means every request times out.
  long timeout = timeout_ms == 0 ? 1L
                 : timeout_ms > static_cast<std::uint64_t>(LONG_MAX)
                     ? LONG_MAX
                     : static_cast<long>(timeout_ms);
  const CURLcode codes[] = {
      curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, timeout),
      curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error),
      curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &write_body),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) {
      return fail(curl_error(code));
    }
  }
  // "Expect:" stops libcurl from waiting for a 100-continue before sending large bodies.
  const std::string lines[] = {"authorization: Bearer " + api_key, "content-type: application/json",
                               "Expect:"};
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(m_headers, line.c_str());
    if (next == nullptr) {
      return fail("failed to build the request headers");
    }
    m_headers = next;
  }
  if (CURLcode code = curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers); code != CURLE_OK) {
    return fail(curl_error(code));
  }
  return {};
}

Result<HttpReply> HttpClient::post(const std::string& url, const std::string& body) {
  BodySink sink;
  sink.limit = m_max_reply_bytes;
  m_error[0] = '\0';
  const CURLcode set[] = {
      curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data()),
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
      curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &sink),
  };
  for (CURLcode code : set) {
    if (code != CURLE_OK) {
      return fail(curl_error(code));
    }
  }
  CURLcode code = curl_easy_perform(m_curl);
  std::string description = m_error[0] != '\0' ? std::string(m_error) : curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK && status < 200) {
    return fail(description);
  }
  HttpReply reply;
  reply.status = status;
  if (sink.overflow) {
    reply.body_error = fmt::format("reply body larger than {} bytes", m_max_reply_bytes);
  } else if (code != CURLE_OK) {
    reply.body_error = description;
  } else {
    reply.body = std::move(sink.body);
  }
  return reply;
}

std::string openai_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  return fmt::format("{}/embeddings", base_url);
}

std::uint64_t token_estimate(std::string_view text) {
  float words = static_cast<float>(util::count_words(text));
  return static_cast<std::uint64_t>(std::ceil(words * 1.33f));
}

std::vector<std::size_t> plan_batches(const std::vector<std::string>& texts) {
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
  while (next < texts.size()) {
    std::size_t count = 0;
    std::uint64_t estimate = 0;
    while (next < texts.size() && count < max_batch && estimate < max_batch_tokens) {
      estimate += token_estimate(texts[next]);
      ++count;
      ++next;
    }
    sizes.push_back(count);
  }
  return sizes;
}

std::string request_body(std::span<const std::string> texts, std::string_view model) {
  util::JsonWriter w(util::JsonWriter::Style::Compact);
  w.begin_object();
  w.key("input");
  w.begin_array();
  for (const auto& text : texts) {
    w.value(text);
  }
  w.end_array();
  w.member("model", model);
  w.end_object();
  return w.take();
}

namespace {

// The value of the one member `name` of an object; a missing or repeated member is an error.
Result<simdjson::dom::element> required_member(simdjson::dom::element value,
                                               std::string_view name) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return fail("expected an object");
  }
  std::optional<simdjson::dom::element> found;
  for (auto field : object) {
    if (field.key == name) {
      if (found) {
        return fail(fmt::format("duplicate field `{}`", name));
      }
      found = field.value;
    }
  }
  if (!found) {
    return fail(fmt::format("missing field `{}`", name));
  }
  return *found;
}

Result<std::vector<Vector>> read_items(simdjson::dom::element root) {
  KV_TRY(simdjson::dom::element data, required_member(root, "data"));
  simdjson::dom::array items;
  if (data.get_array().get(items) != simdjson::SUCCESS) {
    return fail("field `data` is not an array");
  }
  std::vector<Vector> out;
  for (simdjson::dom::element item : items) {
    KV_TRY(simdjson::dom::element embedding, required_member(item, "embedding"));
    KV_TRY(Vector v, json::read_vector(embedding));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::vector<Vector>> parse_embedding_response(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(body).get(root); code != simdjson::SUCCESS) {
    return fail(json::parser_error(code).with_context("parsing openai embedding response"));
  }
  return with_context(read_items(root), "parsing openai embedding response");
}

std::string error_status_message(long status, std::string_view body) {
  std::string text = util::utf8_lossy(body);
  if (text.empty()) {
    return fmt::format("openai embedding error status {}", status);
  }
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < error_excerpt_chars && pos < text.size(); ++chars) {
    util::decode_utf8(text, pos);
  }
  return fmt::format("openai embedding error status {}: {}", status,
                     std::string_view(text).substr(0, pos));
}

namespace {

// The body with every occurrence of the API key masked. A server that echoes the request (or
// its authorization header) in an error body would otherwise put the key into the error line;
// the key is masked before the excerpt is cut, so no part of it is shown either.
std::string mask_key(std::string_view body, std::string_view api_key) {
  std::string out(body);
  if (api_key.empty()) {
    return out;
  }
  for (std::size_t at = out.find(api_key); at != std::string::npos;
       at = out.find(api_key, at + redacted.size())) {
    out.replace(at, api_key.size(), redacted);
  }
  return out;
}

// The vectors of a reply; `retryable` tells whether a failure may be retried.
Result<std::vector<Vector>> read_reply(const HttpReply& reply, std::size_t expected,
                                       std::string_view api_key, bool& retryable) {
  retryable = false;
  if (reply.status >= 200 && reply.status <= 299) {
    if (!reply.body_error.empty()) {
      return fail(Error(reply.body_error).with_context("parsing openai embedding response"));
    }
    KV_TRY(std::vector<Vector> vectors, parse_embedding_response(reply.body));
    if (vectors.size() != expected) {
      return fail(fmt::format("openai embedding count mismatch: expected {}, got {}", expected,
                              vectors.size()));
    }
    return vectors;
  }
  retryable = is_retryable_status(reply.status);
  return fail(error_status_message(reply.status, mask_key(reply.body, api_key)));
}

}  // namespace

Result<std::unique_ptr<OpenAIEmbedder>> OpenAIEmbedder::create(OpenAISettings settings) {
  KV_TRY(auto client, HttpClient::create(settings));
  return std::unique_ptr<OpenAIEmbedder>(
      new OpenAIEmbedder(std::move(settings), std::move(client)));
}

OpenAIEmbedder::OpenAIEmbedder(OpenAISettings settings, std::unique_ptr<HttpClient> client)
    : m_settings(std::move(settings)), m_client(std::move(client)) {}

OpenAIEmbedder::~OpenAIEmbedder() = default;

Result<std::vector<Vector>> OpenAIEmbedder::embed_batch(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  if (texts.empty()) {
    return out;
  }
  const std::string url = openai_url(m_settings.base_url);
  std::size_t offset = 0;
  for (std::size_t size : plan_batches(texts)) {
    KV_TRY(std::vector<Vector> vectors,
           send_batch(url, std::span<const std::string>(texts).subspan(offset, size)));
    for (auto& v : vectors) {
      out.push_back(std::move(v));
    }
    offset += size;
  }
  return out;
}

Result<std::vector<Vector>> OpenAIEmbedder::send_batch(const std::string& url,
                                                       std::span<const std::string> texts) {
  const std::string body = request_body(texts, m_settings.model);
  std::string last_failure;
  for (std::uint64_t attempt = 0;; ++attempt) {
    bool retryable = true;
    Result<std::vector<Vector>> outcome = fail("no attempt made");
    if (auto reply = m_client->post(url, body); !reply) {
      outcome = fail(std::move(reply.error()));
    } else {
      outcome = read_reply(*reply, texts.size(), m_settings.api_key, retryable);
    }
    if (outcome || !retryable) {
      return outcome;
    }
    last_failure = outcome.error().message();
    if (attempt >= m_settings.max_retries) {
      break;
    }
    sleep_backoff(attempt, m_settings.retry_backoff_ms);
  }
  return fail(fmt::format("openai embedding request failed after retries: {}", last_failure));
}

}  // namespace kelvane::embeddings
