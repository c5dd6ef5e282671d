#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace fp {

// Writes data to a temporary file in the same directory, syncs it and
// renames it over path, so readers see the old or the new file, never half.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Whole file as bytes.
Result<std::string> ReadFile(const std::string& path);

// Reads fd to its end, handing each chunk read to each until it answers
// false; a read interrupted by a signal is retried. Returns the errno of a
// failed read, 0 otherwise.
int ReadChunks(int fd, const std::function<bool(std::string_view chunk)>& each);

// Lower-case hex SHA-256 of everything left to read on fd (which stays
// open). An error carries the read's errno text.
Result<std::string> SHA256Hex(int fd);

// Text of errno for error messages ("open x: no such file or directory").
std::string ErrnoText(int err);

// Creates dir and its missing parents with mode (before the umask); an
// existing directory is fine, an existing file in the way is an error.
Status MkdirAll(const std::string& dir, mode_t mode = 0700);

// True when target, after resolving "." and "..", stays inside base.
bool PathWithin(const std::string& base, const std::string& target);

}  // namespace fp
