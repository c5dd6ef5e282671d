#pragma once
// Errors as values: a message plus an optional wrapped cause, classified by
// sentinels that fp::Is finds anywhere in the chain.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fp {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, Error cause)
      : msg_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // Text of the whole chain: "prefix: cause text".
  std::string Text() const;
  // This link's own message, without the cause.
  const std::string& Message() const { return msg_; }
  const Error* Cause() const { return cause_.get(); }
  // Identity of a sentinel: errors made by Sentinel() carry a unique tag.
  const void* Tag() const { return tag_.get(); }

  static Error Sentinel(std::string message);
  // An error that is `sentinel` for Is() but reads `message`: the form of
  // "sentinel text: detail" errors, where the detail follows the sentinel.
  static Error Tagged(const Error& sentinel, std::string message);

 private:
  std::string msg_;
  std::shared_ptr<Error> cause_;
  std::shared_ptr<const int> tag_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wrap("events claim", cause) reads "events claim: <cause text>" and keeps
// the cause reachable for Is().
Error Wrap(std::string prefix, Error cause);
inline std::unexpected<Error> FailWrap(std::string prefix, Error cause) {
  return std::unexpected<Error>(Wrap(std::move(prefix), std::move(cause)));
}

// True when err or any error it wraps is the sentinel.
bool Is(const Error& err, const Error& sentinel);

inline Status Ok() { return {}; }

// Context sentinels: cancellation and an exceeded deadline.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace fp
