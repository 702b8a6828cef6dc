#pragma once
// Fake embeddings endpoints on 127.0.0.1 for the tests that run the real binary against the
// OpenAI embedder: an HTTP server with one fixed behaviour, a listener that closes every
// connection without answering, and a port nobody listens on.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"

namespace kelvane::testing {

enum class Behaviour {
  Embeddings,     // one 8-component vector per input text
  OneVectorLess,  // one vector fewer than there were texts
  Status,         // `status` with `body`, where "{auth}" stands for the authorization header
  Slow,           // answers like Embeddings after `delay_ms`
  Gigabyte,       // status 200 with a body of 1 GiB of blanks
};

struct EndpointSpec {
  Behaviour behaviour = Behaviour::Embeddings;
  int status = 200;
  std::string body;
  int delay_ms = 0;

  static EndpointSpec of(Behaviour b) { return {b, 200, "", 0}; }
  static EndpointSpec answer(int status, std::string body) {
    return {Behaviour::Status, status, std::move(body), 0};
  }
  static EndpointSpec slow(int delay_ms) { return {Behaviour::Slow, 200, "", delay_ms}; }
};

class FakeEndpoint {
 public:
  explicit FakeEndpoint(EndpointSpec spec) : m_spec(std::move(spec)) {
    m_server.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      ++m_requests;
      handle(req, res);
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeEndpoint() {
    m_server.stop();
    m_thread.join();
  }
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  int port() const { return m_port; }
  int requests() const { return m_requests; }

 private:
  static std::size_t count_inputs(const std::string& body);
  void handle(const httplib::Request& req, httplib::Response& res);

  EndpointSpec m_spec;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<int> m_requests{0};
};

// Accepts connections and closes each one at once, without a reply.
class ClosingEndpoint {
 public:
  ClosingEndpoint();
  ~ClosingEndpoint();
  ClosingEndpoint(const ClosingEndpoint&) = delete;
  ClosingEndpoint& operator=(const ClosingEndpoint&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A port of 127.0.0.1 on which nothing listens (it was bound, then released).
int closed_port();

// The base URL of an endpoint on 127.0.0.1.
std::string local_base_url(int port);

// A brenmoor.toml text choosing the OpenAI embedder at `base_url`, one retry with a 1 ms
// back-off, and the given request time-out.
std::string openai_config(const std::string& base_url, std::uint64_t timeout_ms = 5000);

// Every regular file below `dir`, with its content.
std::vector<std::pair<std::filesystem::path, std::string>> files_below(
    const std::filesystem::path& dir);

}  // namespace kelvane::testing
