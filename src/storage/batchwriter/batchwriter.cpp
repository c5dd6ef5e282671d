#include "storage/batchwriter/batchwriter.h"

#include <fmt/format.h>

namespace fp::batchwriter {

std::string ReasonJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) break;  // other control bytes are left out
        out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The writer's name is one of the fixed names chosen at start-up, so it goes
// into the payload as it is.
std::string DroppedPayload(std::string_view name, uint64_t queued) {
  return fmt::format("{{\"writer\":\"{}\",\"queued\":{}}}", name, queued);
}

std::string FallbackPayload(std::string_view name, std::string_view reason, std::size_t batch_size) {
  return fmt::format("{{\"writer\":\"{}\",\"reason\":{},\"batch_size\":{}}}", name, ReasonJSON(reason), batch_size);
}

const Error& ErrNilDB() {
  static const Error e = Error::Sentinel("batchwriter: nil db");
  return e;
}

}  // namespace fp::batchwriter
