#pragma once
// File helpers: whole-file reading and writing with operating-system error texts, recursive
// directory creation, and the display text of a path.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelvane::util {

// The whole file as bytes; the error is the operating-system error ("... (os error n)").
Result<std::string> read_file(const std::filesystem::path& path);
// The whole file as UTF-8 text; bytes that are not UTF-8 give the error "stream did not contain
// valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);
// read_file and read_text_file into `out`, whose storage is reused: a caller reading many files
// through one buffer allocates only when a file is larger than any before. On an error `out`
// is empty.
Status read_file_into(const std::filesystem::path& path, std::string& out);
Status read_text_file_into(const std::filesystem::path& path, std::string& out);

// Creates or truncates the file and writes all bytes; the error is the operating-system error.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the missing parent directories of `path`, then writes the file as write_file does.
Status write_file_creating_parents(const std::filesystem::path& path, std::string_view bytes);
// Creates the directory and every missing ancestor; an existing directory is fine.
Status create_directories(const std::filesystem::path& dir);

// The path as text, byte sequences that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Writes all bytes to standard output (file descriptor 1) and flushes.
Status write_stdout(std::string_view bytes);
// Writes all bytes to standard error.
void write_stderr(std::string_view bytes);

}  // namespace kelvane::util
