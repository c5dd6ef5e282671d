#include "jsonpool/jsonpool.h"

namespace fp::jsonpool {
namespace {

// Idle buffers kept, and the largest capacity worth keeping: an occasional
// huge document should not pin its memory for the life of the process.
constexpr std::size_t kMaxIdle = 64;
constexpr std::size_t kMaxKeptCapacity = 1 << 20;

}  // namespace

std::unique_ptr<std::string> Pool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void Pool::Give(std::unique_ptr<std::string> buf) {
  if (buf->capacity() > kMaxKeptCapacity) return;
  std::lock_guard lk(mu_);
  if (free_.size() < kMaxIdle) free_.push_back(std::move(buf));
}

std::size_t Pool::Idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

Result<std::string> Pool::Marshal(const nlohmann::json& value) {
  auto buf = Take();
  buf->clear();
  try {
    // Invalid UTF-8 in a string becomes U+FFFD rather than failing the
    // whole document.
    nlohmann::detail::serializer<nlohmann::json> s(nlohmann::detail::output_adapter<char, std::string>(*buf), ' ',
                                                   nlohmann::json::error_handler_t::replace);
    s.dump(value, false, false, 0);
  } catch (const std::exception& e) {
    Give(std::move(buf));
    return Fail(std::string("jsonpool: encode: ") + e.what());
  }
  std::size_t n = buf->size();
  if (n > 0 && (*buf)[n - 1] == '\n') --n;
  // Outside strings JSON text holds none of these characters, so every one
  // found belongs to a string (key or value) and is escaped.
  std::size_t extra = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = (*buf)[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  std::string out;
  out.reserve(n + extra);
  if (extra == 0) {
    out.assign(buf->data(), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      char c = (*buf)[i];
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
    }
  }
  Give(std::move(buf));
  return out;
}

Pool& Default() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace fp::jsonpool
