#pragma once
// Errors as values: a message plus an optional wrapped cause, classified by
// sentinels that fp::Is finds anywhere in the chain.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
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

  // How an error made by With() reads.
  enum class Reads {
    kSentinelThenDetail,  // "sentinel text: detail text"
    kDetailOnly,          // the detail's text alone, for a stored text that names no sentinel
  };
  // This error's identity (a sentinel's, for Is) on a detail kept below it,
  // so Is and As also find what the detail is and carries:
  // ErrTransient().With(problem) reads "cindral: transient: <problem>";
  // ErrTransient().With("eventupload: retry after 2m0s", Reads::kDetailOnly)
  // reads just that and is still ErrTransient for Is.
  Error With(Error detail, Reads reads = Reads::kSentinelThenDetail) const;
  Error With(std::string detail, Reads reads = Reads::kSentinelThenDetail) const {
    return With(Error(std::move(detail)), reads);
  }

  // An error that carries a value of its own (a decoded problem document,
  // say), which As<T> finds anywhere in a chain that wraps it.
  template <typename T>
  static Error WithValue(std::string message, T value) {
    Error e(std::move(message));
    e.value_ = std::make_shared<const T>(std::move(value));
    e.value_type_ = &typeid(T);
    return e;
  }
  // The value this link carries, when it is a T.
  template <typename T>
  const T* Value() const {
    if (value_type_ == nullptr || *value_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }

 private:
  std::string msg_;
  std::shared_ptr<Error> cause_;
  std::shared_ptr<const int> tag_;
  std::shared_ptr<const void> value_;
  const std::type_info* value_type_ = nullptr;
};

// The first value of type T carried by err or any error it wraps.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* v = e->Value<T>()) return v;
  }
  return nullptr;
}

// A value or the error that stopped it. Never ignored by accident: a caller
// that means to drop an error says so with a (void) cast and why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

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

// Defines a package's sentinel as `const fp::Error& Name()`, made on first use
// (so a sentinel used during another file's static set-up is already there)
// and the same object every call, which is what Is compares:
//   FP_DEFINE_SENTINEL(ErrOpen, "circuitbreaker: open")
// The header declares it as usual: `const Error& ErrOpen();`.
#define FP_DEFINE_SENTINEL(Name, text)                                \
  const ::fp::Error& Name() {                                        \
    static const ::fp::Error sentinel = ::fp::Error::Sentinel(text); \
    return sentinel;                                                 \
  }
