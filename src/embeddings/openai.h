#pragma once
// The OpenAI-style embeddings client: greedy batching of the texts, one compact JSON POST per
// batch to "<base_url>/embeddings" with a bearer key, linear back-off retries of transport
// failures and of statuses 429 and 5xx, and the reading of data[].embedding from the reply.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::embeddings {

struct OpenAISettings {
  std::string api_key;
  std::string model;
  std::string base_url;
  std::uint64_t max_retries = 3;
  std::uint64_t retry_backoff_ms = 300;
  // Bounds the wait for each reply (from the start of the request until its headers are in) and,
  // separately, the reading of that reply's body.
  std::uint64_t request_timeout_ms = 15000;
  // Largest reply body read; a longer one counts as an unreadable body, so a hostile server
  // cannot exhaust memory.
  std::size_t max_reply_bytes = std::size_t{256} << 20;
};

// The base URL with every trailing '/' removed, followed by "/embeddings".
std::string openai_url(std::string_view base_url);
// ceil(words × 1.33) computed in 32-bit floats: the token estimate of one text.
std::uint64_t token_estimate(std::string_view text);
// The sizes of the greedy batches, in order: a batch takes texts while it holds fewer than 64
// and its running estimate is below 2000, so every batch holds at least one text.
std::vector<std::size_t> plan_batches(std::span<const std::string_view> texts);
// The compact request body {"input":[...],"model":"..."}.
std::string request_body(std::span<const std::string_view> texts, std::string_view model);
// The data[].embedding vectors of a reply, in array order, each number as the nearest 32-bit
// float (infinite beyond the floats); other keys are ignored. Fails with "parsing openai
// embedding response" around the reader's error.
Result<std::vector<Vector>> parse_embedding_response(const std::string& body);
// "openai embedding error status {status}", followed by ": " and the first 200 characters of
// the body (read as lossy UTF-8) when the body is not empty.
std::string error_status_message(long status, std::string_view body);

// The libcurl handle of one embedder, with its fixed options and headers.
class HttpClient;

class OpenAIEmbedder final : public Embedder {
 public:
  // Builds the HTTP client once with the request time-out; fails with the client's own error.
  // A key holding a carriage return, line feed or NUL is refused first, with a message naming
  // the character (never the key), so no request goes out with a broken header.
  static Result<std::unique_ptr<OpenAIEmbedder>> create(OpenAISettings settings);
  ~OpenAIEmbedder() override;
  OpenAIEmbedder(const OpenAIEmbedder&) = delete;
  OpenAIEmbedder& operator=(const OpenAIEmbedder&) = delete;

  // One vector per text, in order; fails with the messages of the embeddings failure table.
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string_view>& texts) override;
  std::uint64_t dim() const override { return 1536; }
  const std::string& model() const { return m_settings.model; }

 private:
  OpenAIEmbedder(OpenAISettings settings, std::unique_ptr<HttpClient> client);
  // Sends one batch with its retries; gives the batch's vectors.
  Result<std::vector<Vector>> send_batch(const std::string& url,
                                         std::span<const std::string_view> texts);

  OpenAISettings m_settings;
  std::unique_ptr<HttpClient> m_client;
};

}  // namespace kelvane::embeddings
