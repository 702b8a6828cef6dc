#include "embeddings/openai.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <thread>

#include "util/json_stream.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace kelvane::embeddings {
namespace {

constexpr std::size_t MAX_BATCH = 64;
constexpr std::uint64_t MAX_BATCH_TOKENS = 2000;
constexpr std::size_t ERROR_EXCERPT_CHARS = 200;
constexpr std::string_view REDACTED = "[redacted]";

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

// Notes whether the request has a connection (new or reused) and when the header block of the
// final reply (not a 1xx interim one) has been read: from then on the time-out bounds the
// reading of the body.
struct ReplyClock {
  CURL* curl = nullptr;
  bool connected = false;
  std::optional<std::chrono::steady_clock::time_point> reply_at;
};

int on_connected(void* user, char*, char*, int, int) {
  static_cast<ReplyClock*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* clock = static_cast<ReplyClock*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (!clock->reply_at && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(clock->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      clock->reply_at = std::chrono::steady_clock::now();
    }
  }
  return n;
}

Error curl_error(CURLcode code) { return Error(curl_easy_strerror(code)); }
Error curl_error(CURLMcode code) { return Error(curl_multi_strerror(code)); }

// A carriage return, line feed or NUL in the key would end the authorization header early and
// inject what follows as further header lines (or end the header block), so such a key is never
// sent. Gives what is wrong with the key, empty when nothing is.
std::string_view key_fault(std::string_view api_key) {
  for (char c : api_key) {
    switch (c) {
      case '\r':
        return "a carriage return";
      case '\n':
        return "a line feed";
      case '\0':
        return "a NUL character";
      default:
        break;
    }
  }
  return {};
}

bool is_retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

void sleep_backoff(std::uint64_t attempt, std::uint64_t step_ms) {
  constexpr auto CAP = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t factor = attempt + 1;
  std::uint64_t ms = (step_ms != 0 && factor > CAP / step_ms) ? CAP : factor * step_ms;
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
    curl_multi_cleanup(m_multi);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply, possibly with an unreadable body, or the transport failure when none arrived.
  Result<HttpReply> post(const std::string& url, const std::string& body);

 private:
  HttpClient() = default;
  Status configure(const std::string& api_key);
  // The description of a transfer stopped by the time-out, worded as libcurl words its own.
  std::string timed_out_description(std::chrono::steady_clock::time_point start,
                                    bool connected) const;

  std::size_t m_max_reply_bytes = 0;
  std::chrono::milliseconds m_timeout{0};
  // The transfers run through a multi handle so that the two waits can each have a deadline;
  // its connection cache keeps connections alive from one request to the next.
  CURLM* m_multi = nullptr;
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
  client->m_multi = curl_multi_init();
  client->m_curl = curl_easy_init();
  if (client->m_multi == nullptr || client->m_curl == nullptr) {
    return fail("failed to initialise the HTTP client");
  }
  client->m_max_reply_bytes = settings.max_reply_bytes;
  // A zero time-out means every request times out; the cap keeps deadlines representable.
  constexpr std::uint64_t MAX_TIMEOUT_MS = std::uint64_t{1} << 40;
  client->m_timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(settings.request_timeout_ms, 1, MAX_TIMEOUT_MS));
  KV_TRY_STATUS(client->configure(settings.api_key));
  return client;
}

Status HttpClient::configure(const std::string& api_key) {
  // No libcurl time-out: post() keeps the deadlines of the two waits itself.
  const CURLcode codes[] = {
      curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_error),
      curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &write_body),
      curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, &on_connected),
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

std::string HttpClient::timed_out_description(std::chrono::steady_clock::time_point start,
                                              bool connected) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  if (!connected) {
    curl_off_t lookup = 0;
    curl_easy_getinfo(m_curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    return fmt::format("{} timed out after {} milliseconds",
                       lookup == 0 ? "Resolving" : "Connection", elapsed);
  }
  curl_off_t received = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(m_curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) {
    return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                       elapsed, received, length);
  }
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed,
                     received);
}

Result<HttpReply> HttpClient::post(const std::string& url, const std::string& body) {
  BodySink sink;
  sink.limit = m_max_reply_bytes;
  ReplyClock clock;
  clock.curl = m_curl;
  m_error[0] = '\0';
  const CURLcode set[] = {
      curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data()),
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
      curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &sink),
      curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &clock),
      curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, &clock),
  };
  for (CURLcode code : set) {
    if (code != CURLE_OK) {
      return fail(curl_error(code));
    }
  }
  if (CURLMcode added = curl_multi_add_handle(m_multi, m_curl); added != CURLM_OK) {
    return fail(curl_error(added));
  }
  // The time-out runs from the start of the request until the reply's headers are in, then
  // afresh from there until its body is in.
  const auto start = std::chrono::steady_clock::now();
  CURLcode code = CURLE_OK;
  std::optional<std::string> stopped;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m_multi, &running); mc != CURLM_OK) {
      stopped = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_curl) {
          code = msg->data.result;
        }
      }
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = clock.reply_at.value_or(start) + m_timeout;
    if (now >= deadline) {
      stopped = timed_out_description(start, clock.connected);
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (CURLMcode mc = curl_multi_poll(
            m_multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait, INT_MAX)), nullptr);
        mc != CURLM_OK) {
      stopped = curl_multi_strerror(mc);
      break;
    }
  }
  if (stopped && code == CURLE_OK) {
    code = CURLE_FAILED_INIT;
  }
  curl_multi_remove_handle(m_multi, m_curl);
  std::string description = stopped              ? *stopped
                            : m_error[0] != '\0' ? std::string(m_error)
                                                 : curl_easy_strerror(code);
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

std::vector<std::size_t> plan_batches(std::span<const std::string_view> texts) {
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
  while (next < texts.size()) {
    std::size_t count = 0;
    std::uint64_t estimate = 0;
    while (next < texts.size() && count < MAX_BATCH && estimate < MAX_BATCH_TOKENS) {
      estimate += token_estimate(texts[next]);
      ++count;
      ++next;
    }
    sizes.push_back(count);
  }
  return sizes;
}

std::string request_body(std::span<const std::string_view> texts, std::string_view model) {
  util::JsonWriter w(util::JsonWriter::Style::Compact);
  w.begin_object();
  w.key("input");
  w.begin_array();
  for (std::string_view text : texts) {
    w.value(text);
  }
  w.end_array();
  w.member("model", model);
  w.end_object();
  return w.take();
}

namespace {

// The reply is read by the streaming JSON reader: every number, whatever its size, is the
// nearest 32-bit float; every key but `data` and `embedding` is skipped, whatever its value.
using util::JsonKind;
using util::JsonStream;

tl::unexpected<Error> stream_failure(const JsonStream& in) { return fail(in.error()); }

Result<Vector> read_vector(JsonStream& in) {
  JsonKind kind{};
  bool empty = false;
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::Array) {
    return fail("expected an array of numbers");
  }
  if (!in.begin_array(empty)) {
    return stream_failure(in);
  }
  Vector out;
  while (!empty) {
    util::JsonNumber number;
    if (!in.peek_kind(kind)) {
      return stream_failure(in);
    }
    if (kind != JsonKind::Number) {
      return fail("expected a number");
    }
    bool more = false;
    if (!in.read_number(number) || !in.next_element(more)) {
      return stream_failure(in);
    }
    out.push_back(number.f32);
    empty = !more;
  }
  return out;
}

// The value of the one member `name` of an object, read by `read`; the other members are
// skipped. A missing or repeated member is an error.
template <typename T, typename Read>
Result<T> read_member(JsonStream& in, std::string_view name, Read read) {
  JsonKind kind{};
  bool empty = false;
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::Object) {
    return fail("expected an object");
  }
  if (!in.begin_object(empty)) {
    return stream_failure(in);
  }
  std::optional<T> found;
  std::string key;
  while (!empty) {
    if (!in.read_key(key)) {
      return stream_failure(in);
    }
    if (key != name) {
      if (!in.skip_value()) {
        return stream_failure(in);
      }
    } else if (found) {
      return fail(fmt::format("duplicate field `{}`", name));
    } else {
      KV_TRY(found, read(in));
    }
    bool more = false;
    if (!in.next_member(more)) {
      return stream_failure(in);
    }
    empty = !more;
  }
  if (!found) {
    return fail(fmt::format("missing field `{}`", name));
  }
  return std::move(*found);
}

Result<std::vector<Vector>> read_items(JsonStream& in) {
  JsonKind kind{};
  bool empty = false;
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::Array) {
    return fail("field `data` is not an array");
  }
  if (!in.begin_array(empty)) {
    return stream_failure(in);
  }
  std::vector<Vector> out;
  while (!empty) {
    KV_TRY(Vector v, read_member<Vector>(in, "embedding", read_vector));
    out.push_back(std::move(v));
    bool more = false;
    if (!in.next_element(more)) {
      return stream_failure(in);
    }
    empty = !more;
  }
  return out;
}

Result<std::vector<Vector>> read_reply(const std::string& body) {
  JsonStream in(body, body.size() + 1);
  KV_TRY(std::vector<Vector> items, read_member<std::vector<Vector>>(in, "data", read_items));
  if (!in.finish()) {
    return stream_failure(in);
  }
  return items;
}

}  // namespace

Result<std::vector<Vector>> parse_embedding_response(const std::string& body) {
  try {
    return with_context(read_reply(body), "parsing openai embedding response");
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory").with_context("parsing openai embedding response"));
  }
}

std::string error_status_message(long status, std::string_view body) {
  std::string text = util::utf8_lossy(body);
  if (text.empty()) {
    return fmt::format("openai embedding error status {}", status);
  }
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < ERROR_EXCERPT_CHARS && pos < text.size(); ++chars) {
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
       at = out.find(api_key, at + REDACTED.size())) {
    out.replace(at, api_key.size(), REDACTED);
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
  if (std::string_view fault = key_fault(settings.api_key); !fault.empty()) {
    return fail(
        fmt::format("OPENAI_API_KEY contains {}, which cannot be sent in a request header", fault));
  }
  KV_TRY(auto client, HttpClient::create(settings));
  return std::unique_ptr<OpenAIEmbedder>(
      new OpenAIEmbedder(std::move(settings), std::move(client)));
}

OpenAIEmbedder::OpenAIEmbedder(OpenAISettings settings, std::unique_ptr<HttpClient> client)
    : m_settings(std::move(settings)), m_client(std::move(client)) {}

OpenAIEmbedder::~OpenAIEmbedder() = default;

Result<std::vector<Vector>> OpenAIEmbedder::embed_batch(
    const std::vector<std::string_view>& texts) {
  std::vector<Vector> out;
  if (texts.empty()) {
    return out;
  }
  const std::string url = openai_url(m_settings.base_url);
  std::size_t offset = 0;
  for (std::size_t size : plan_batches(texts)) {
    KV_TRY(std::vector<Vector> vectors,
           send_batch(url, std::span<const std::string_view>(texts).subspan(offset, size)));
    for (auto& v : vectors) {
      out.push_back(std::move(v));
    }
    offset += size;
  }
  return out;
}

Result<std::vector<Vector>> OpenAIEmbedder::send_batch(const std::string& url,
                                                       std::span<const std::string_view> texts) {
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
