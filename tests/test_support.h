#pragma once
// Shared test helpers: temporary directories, small file trees, running the real kelvane binary
// as a user would (capturing its exit code and both streams), and running as a user that file
// modes apply to.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chunker.h"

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

// A user and group to run as.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Who a test that relies on file modes runs as. Root ignores file modes, so when the tests run as
// root this is the unprivileged user nobody (ids 65534 when the user database has none);
// otherwise `identity` is empty and the test runs as the current user. `unavailable` is set, with
// the reason, when running as root and this environment does not let a process take on nobody's
// ids: the test should then skip.
struct FileModeUser {
  std::optional<Identity> identity;
  std::string unavailable;
};
FileModeUser file_mode_user();

// Gives group and others the permissions the owner has, on `root` and everything below it, so that
// another user reaches all a test made and is still kept out of what it locked or made read-only.
void share_tree(const std::filesystem::path& root);

// Switches the effective group and user of this process to `identity` for the guard's lifetime,
// with no supplementary groups; an empty `identity` changes nothing. A failed switch fails the
// test; a failed switch back aborts, since no later test could trust its identity.
class EffectiveIdentity {
 public:
  explicit EffectiveIdentity(const std::optional<Identity>& identity);
  ~EffectiveIdentity();
  EffectiveIdentity(const EffectiveIdentity&) = delete;
  EffectiveIdentity& operator=(const EffectiveIdentity&) = delete;

 private:
  bool m_switched = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::vector<gid_t> m_groups;
};

// The exit code of a run_kelvane child that could not take on `RunOptions::run_as`; it then writes
// why to its standard error and never runs the binary.
inline constexpr int RUN_AS_FAILED_EXIT = 125;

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
  // Who the binary runs as: the child drops every privilege to these ids before it executes a
  // copy of the binary in a folder that user can reach. Empty: the current user.
  std::optional<Identity> run_as;
};

// Runs the built kelvane binary with `args`; proxy variables and OPENAI_API_KEY are cleared
// unless `opts.env` sets them.
RunResult run_kelvane(const std::vector<std::string>& args, const RunOptions& opts);

// The path of the built binary and of the source tree.
std::filesystem::path kelvane_binary();
std::filesystem::path source_dir();

// A byte sequence for the UTF-8 checks of the readers: the edges of each valid form, and every
// kind of invalid one (overlong forms, surrogates, code points above U+10FFFF, bytes that never
// occur, lone continuation bytes, sequences cut short).
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};
const std::vector<Utf8Case>& utf8_cases();

// A chunk with the given id, its document id taken from the id, and the text and token count.
chunker::Chunk make_chunk(std::string id, std::string text, std::uint64_t tokens = 10);

}  // namespace kelvane::testing
