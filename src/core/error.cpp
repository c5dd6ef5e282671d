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

Error Error::With(Error detail, Reads reads) const {
  Error e = *this;
  // An empty own message makes Text() the cause's text alone.
  if (reads == Reads::kDetailOnly) e.msg_.clear();
  e.cause_ = std::make_shared<Error>(std::move(detail));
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

FP_DEFINE_SENTINEL(ErrCanceled, "context canceled")
FP_DEFINE_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")

}  // namespace fp
