/*
 * Serves the build's version texts from function-local statics, which are built on first call and
 * stay valid until exit, so callers may keep the references.
 */
#include "version/version.h"

#include "version/version_values.h"

namespace fp::version {

const std::string& Version() {
  static const std::string v = FP_VERSION_TEXT;
  return v;
}
const std::string& Commit() {
  static const std::string v = FP_COMMIT_TEXT;
  return v;
}
const std::string& BuildTime() {
  static const std::string v = FP_BUILD_TIME_TEXT;
  return v;
}
std::string Info() { return "ferrand-pellworth " + Version() + " (commit " + Commit() + ", built " + BuildTime() + ")"; }

}  // namespace fp::version
