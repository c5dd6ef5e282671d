#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/fd.h"

namespace fp {

// Writes data to a temporary file in the same directory, syncs it and
// renames it over path, so readers see the old or the new file, never half.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Whole file as bytes.
Result<std::string> ReadFile(const std::string& path);

// The file named does not exist (ENOENT), for callers that treat a missing
// file apart; the error reads as its detail ("open <path>: no such file or
// directory").
const Error& ErrFileMissing();

// Opens path for reading only when it is a regular file of at most
// max_bytes. The open never waits (a FIFO or a device is opened
// non-blocking and refused), the checks read the opened descriptor (no
// race with a rename), and the descriptor is left blocking for the reads.
// Errors: "open <path>: <errno text>" (ErrFileMissing when it does not
// exist), "open <path>: not a regular file (<kind>)", "open <path>: larger
// than <n> bytes".
Result<UniqueFd> OpenRegularFile(const std::string& path, std::uint64_t max_bytes);

// A regular file's whole content, opened as OpenRegularFile opens it; a file
// that grows past max_bytes while it is read is refused the same way.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// The file that rel names inside base, every symlink resolved: rel must be
// a relative path without ".." steps, and what it resolves to must stay
// inside base's own resolved path. Errors name rel (quoted, cut short):
// "path \"<rel>\": ..." (absolute, climbing, empty, leaving base), or the
// resolution's "open <base>/<rel>: <errno text>" (ErrFileMissing when
// missing).
Result<std::string> ResolveWithin(const std::string& base, const std::string& rel);

// A regular file opened inside a directory, and where it lies.
struct OpenedFile {
  UniqueFd Fd;
  std::string Path;  // the opened file's own path, every symlink resolved
};

// The file that rel names inside base, opened once as OpenRegularFile opens
// it, so that what was checked is what is read: rel is resolved as
// ResolveWithin resolves it, the resolved path is opened without following
// a symlink at its end, and the opened descriptor's own path (from
// /proc/self/fd) must lie inside base's resolved path. A symlink swapped in
// between the resolution and the open is refused, never followed out of
// base. Errors as ResolveWithin's and OpenRegularFile's; an opened file
// outside base: "path \"<rel>\": leaves the directory".
Result<OpenedFile> OpenRegularFileWithin(const std::string& base, const std::string& rel, std::uint64_t max_bytes);

// Called with the resolved path inside OpenRegularFileWithin, between the
// resolution and the open. Only tests set it, to swap the file there.
using OpenWithinHook = void (*)(const std::string& resolved);
void SetOpenWithinHookForTests(OpenWithinHook hook);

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
