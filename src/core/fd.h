#pragma once
// One owner for an open file descriptor: closed when the owner goes, moved
// but never copied, so no descriptor is closed twice or leaked on an early
// return.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace fp {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner (a stdio stream, say): this one
  // holds none afterwards.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (it stays closed).
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying short and interrupted writes; false
// (errno set) when a write fails. Allocates nothing, so a signal handler
// may call it.
inline bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace fp
