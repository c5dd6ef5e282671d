#include "core/error.h"

namespace fp {

std::string Error::Text() const {
  if (!cause_) return msg_;
  std::string c = cause_->Text();
  if (msg_.empty()) return c;
  return msg_ + ": " + c;
}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.tag_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Tagged(const Error& sentinel, std::string message) {
  Error e(std::move(message));
  e.tag_ = sentinel.tag_;
  return e;
}

Error Wrap(std::string prefix, Error cause) { return Error(std::move(prefix), std::move(cause)); }

bool Is(const Error& err, const Error& sentinel) {
  if (sentinel.Tag() == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Tag() == sentinel.Tag()) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

}  // namespace fp
