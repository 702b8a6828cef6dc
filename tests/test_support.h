#pragma once
// Shared test helpers: temporary directories, small file trees, and running the real kelvane
// binary as a user would, capturing its exit code and both streams.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

// A fresh directory under the system temporary directory, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& rel) const { return m_path / rel; }
  // Writes `content` to the relative path, creating parent directories.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;               // working directory (required)
  std::map<std::string, std::string> env;  // extra environment variables
  std::vector<std::string> unset_env;      // variables removed from the environment
  std::optional<std::string> argv0;        // argument 0, default the binary path
};

// Runs the built kelvane binary with `args`; proxy variables and OPENAI_API_KEY are cleared
// unless `opts.env` sets them.
RunResult run_kelvane(const std::vector<std::string>& args, const RunOptions& opts);

// The path of the built binary and of the source tree.
std::filesystem::path kelvane_binary();
std::filesystem::path source_dir();

}  // namespace kelvane::testing
