/*
 * Serves canned answers for the fake embeddings endpoints and provides the helpers tests need to
 * reach them. FakeEndpoint::handle counts the input texts of each request with count_inputs, then
 * answers as the spec's behaviour says: vectors, one vector short, a fixed status and body, a
 * delayed answer, or a streamed gigabyte. ClosingEndpoint runs an accept loop on its own thread
 * that drops each connection; its destructor stops the loop through m_stop and joins it before
 * closing the socket. closed_port, local_base_url and openai_config give the port, URL and config
 * text a run uses, and files_below snapshots a tree for checks after a run.
 */
#include "fake_endpoint.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane::testing {
namespace {
constexpr std::size_t GIGABYTE = std::size_t{1} << 30;
constexpr std::size_t PIECE_SIZE = std::size_t{1} << 16;
}  // namespace

// Counts the strings of the input array by counting unescaped quotes between "input":[ and the
// following ],"model" and halving. For example, "input":["a","b"],"model" holds 4 quotes, so 2. It
// returns 0 when either marker is missing.
std::size_t FakeEndpoint::count_inputs(const std::string& body) {
  // The texts of the test corpora hold no quotes, so the strings of "input" can be counted.
  std::size_t start = body.find("\"input\":[");
  std::size_t end = body.find("],\"model\"");
  if (start == std::string::npos || end == std::string::npos) {
    return 0;
  }
  std::size_t quotes = 0;
  // start + 9 skips the nine characters of "input":[ including its quotes. Because i never drops
  // below that, body[i - 1] is always in range.
  for (std::size_t i = start + 9; i < end; ++i) {
    if (body[i] == '"' && body[i - 1] != '\\') {
      ++quotes;
    }
  }
  return quotes / 2;
}

void FakeEndpoint::handle(const httplib::Request& req, httplib::Response& res) {
  std::size_t inputs = count_inputs(req.body);
  // Each vector has 8 components. The third is i % 7, so the vectors of one response differ by
  // index and repeat every 7.
  auto embeddings = [](std::size_t n) {
    std::string out = R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < n; ++i) {
      out += i == 0 ? "" : ",";
      out += R"({"object":"embedding","index":)" + std::to_string(i) +
             R"(,"embedding":[0.5,0.25,)" + std::to_string(i % 7) + ",1,0,0,0.125,1]}";
    }
    return out + R"(],"model":"m"})";
  };
  switch (m_spec.behaviour) {
    case Behaviour::Embeddings:
      res.set_content(embeddings(inputs), "application/json");
      return;
    case Behaviour::OneVectorLess:
      // Zero inputs gives zero vectors here instead of wrapping the unsigned size below zero.
      res.set_content(embeddings(inputs == 0 ? 0 : inputs - 1), "application/json");
      return;
    case Behaviour::Status: {
      std::string body = m_spec.body;
      std::string auth = req.get_header_value("authorization");
      // The search resumes past the inserted header value, so a value that itself contains
      // "{auth}" is not replaced again. The 6 in the replace call is the length of "{auth}".
      for (std::size_t at = body.find("{auth}"); at != std::string::npos;
           at = body.find("{auth}", at + auth.size())) {
        body.replace(at, 6, auth);
      }
      res.status = m_spec.status;
      res.set_content(body, "application/json");
      return;
    }
    case Behaviour::Slow:
      std::this_thread::sleep_for(std::chrono::milliseconds(m_spec.delay_ms));
      res.set_content(embeddings(inputs), "application/json");
      return;
    case Behaviour::Gigabyte: {
      // The body is streamed in 64 KiB pieces from one static buffer of blanks, so the gigabyte is
      // never held in memory. The last piece is cut to what remains of the total.
      res.set_content_provider(GIGABYTE, "application/json",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 static const std::string blanks(PIECE_SIZE, ' ');
                                 std::size_t n = std::min(PIECE_SIZE, GIGABYTE - offset);
                                 return sink.write(blanks.data(), n);
                               });
      return;
    }
  }
}

ClosingEndpoint::ClosingEndpoint() {
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back. Any failure to bind or listen aborts the whole test process.
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_fd, 16) != 0) {
    std::perror("closing endpoint");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] {
    // The 20 ms poll time-out lets the loop see m_stop soon after the destructor sets it, instead
    // of blocking in accept with no way out.
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      int client = ::accept(m_fd, nullptr, nullptr);
      if (client >= 0) {
        ::close(client);
      }
    }
  });
}

// The flag is set before the join so the loop can exit. The socket is closed only after the thread
// no longer polls it.
ClosingEndpoint::~ClosingEndpoint() {
  m_stop = true;
  m_thread.join();
  ::close(m_fd);
}

// The port was free while this socket held it; once the socket is closed, nothing listens on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("closed port");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string local_base_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

// The retry and back-off values are fixed; only the base URL and the request time-out vary. The
// header gives the time-out a default of 5000 ms.
std::string openai_config(const std::string& base_url, std::uint64_t timeout_ms) {
  return "max_retries = 1\nretry_backoff_ms = 1\nrequest_timeout_ms = " +
         std::to_string(timeout_ms) + "\n[embedder]\nprovider = \"openai\"\nmodel = \"m\"\n" +
         "base_url = \"" + base_url + "\"\n";
}

std::vector<std::pair<std::filesystem::path, std::string>> files_below(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  // Only regular files are read. Directories are walked into but not listed themselves.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out.emplace_back(entry.path(), read_file(entry.path()));
    }
  }
  return out;
}

}  // namespace kelvane::testing
