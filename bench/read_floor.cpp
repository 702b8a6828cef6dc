// The read floor of a corpus command: what it costs to get every byte of a corpus into memory
// and nothing more.
//
//   kelvane_readfloor <folder>   walks the folder and reads every regular file under it
//   kelvane_readfloor <list>     reads every file named in the list (names ended by NUL bytes,
//                                as `find -print0` writes them)
//
// Each file is opened, read whole into one buffer reused for every file, and closed; the walk
// does not sort, since a corpus command's own sorting is its work, not the floor's. Prints the
// number of files and of bytes read; exits 1 when a file cannot be read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct Totals {
  unsigned long long files = 0;
  unsigned long long bytes = 0;
};

// Reads the file at `path` whole into `buffer` (grown as needed, never shrunk); false when it
// cannot be opened or read.
bool read_whole(const char* path, std::vector<char>& buffer, Totals& totals) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kelvane_readfloor: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) + 1 > buffer.size()) {
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      buffer.resize(buffer.size() * 2);  // the file grew since fstat
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      std::fprintf(stderr, "kelvane_readfloor: %s: %s\n", path, std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  ++totals.files;
  totals.bytes += used;
  return true;
}

bool read_folder(const std::filesystem::path& folder, std::vector<char>& buffer, Totals& totals) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !read_whole(it->path().c_str(), buffer, totals)) {
      return false;
    }
  }
  if (ec) {
    std::fprintf(stderr, "kelvane_readfloor: %s: %s\n", folder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

bool read_list(const char* list, std::vector<char>& buffer, Totals& totals) {
  std::ifstream in(list, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kelvane_readfloor: cannot read %s\n", list);
    return false;
  }
  const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < names.size()) {
    std::size_t end = names.find('\0', start);
    if (end == std::string::npos) {
      end = names.size();
    }
    const std::string name = names.substr(start, end - start);
    if (!name.empty() && !read_whole(name.c_str(), buffer, totals)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelvane_readfloor <folder>|<list of files, NUL-separated>\n", stderr);
    return 2;
  }
  std::vector<char> buffer(std::size_t{1} << 16);
  Totals totals;
  std::error_code ec;
  const bool ok = std::filesystem::is_directory(argv[1], ec) ? read_folder(argv[1], buffer, totals)
                                                             : read_list(argv[1], buffer, totals);
  if (!ok) {
    return 1;
  }
  std::printf("%llu files, %llu bytes\n", totals.files, totals.bytes);
  return 0;
}
