#pragma once

// Whether this build runs under a sanitizer. Such a build runs several
// times slower, so the long drills run a smaller count there; their full
// count runs in the drills of bench/.

namespace fp::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The environment variables that carry a sanitizer's options: a test that
// starts a child of this build with an environment of its own passes them on,
// so the child reports (and suppresses) as the test does.
inline constexpr const char* kSanitizerOptionVars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

}  // namespace fp::testing
