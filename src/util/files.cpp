/*
 * Reads and writes whole files through POSIX descriptors, turning each failing call into an
 * os_error built from the errno it left. Reads fill one caller-owned string in place, sized from
 * fstat, and text reads add a UTF-8 check. Writes loop until every byte is out, and console writes
 * flush the C stdio buffer first so that earlier buffered output stays ahead.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/text.h"

namespace kelvane::util {
namespace {

// Loops because write may accept fewer bytes than asked. A call interrupted by a signal (EINTR) is
// retried; any other failure ends the loop with its errno.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status read_file_into(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  // Read straight into the string: room for the size the file reports and one byte more, so
  // that the read which finds the end needs no growth; a file that grows meanwhile (or reports
  // no size) doubles the room.
  struct stat st {};
  // Room is 4096 bytes unless fstat reports a regular file of positive size; a 100-byte file gets
  // 101.
  std::size_t room = 1 << 12;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  out.resize(room);
  std::size_t size = 0;
  while (true) {
    if (size == out.size()) {
      out.resize(out.size() * 2);
    }
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      out.clear();
      return fail(os_error(err));
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return {};
}

Status read_text_file_into(const std::filesystem::path& path, std::string& out) {
  KV_TRY_STATUS(read_file_into(path, out));
  if (!is_valid_utf8(out)) {
    out.clear();
    return fail("stream did not contain valid UTF-8");
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::string out;
  KV_TRY_STATUS(read_file_into(path, out));
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::string out;
  KV_TRY_STATUS(read_text_file_into(path, out));
  return out;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(os_error(errno));
  }
  auto written = write_all(fd, bytes);
  // A close failure is reported only when all writes succeeded; otherwise the write error is
  // returned.
  if (::close(fd) != 0 && written) {
    return fail(os_error(errno));
  }
  return written;
}

Status create_directories(const std::filesystem::path& dir) {
  // An empty path, as parent_path gives for a bare file name, needs no directory.
  if (dir.empty()) {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(os_error(ec));
  }
  return {};
}

Status write_file_creating_parents(const std::filesystem::path& path, std::string_view bytes) {
  KV_TRY_STATUS(util::create_directories(path.parent_path()));
  return write_file(path, bytes);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Status write_stdout(std::string_view bytes) {
  // Flushes the buffered C stream first so that text printed through stdio still comes out before
  // these bytes.
  std::fflush(stdout);
  return write_all(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) {
  std::fflush(stderr);
  (void)write_all(STDERR_FILENO, bytes);
}

}  // namespace kelvane::util
