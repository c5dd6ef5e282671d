#pragma once
// The set-up of the suites that talk to the platform and keep what it
// answers: a freshly migrated state.db in a temporary directory beside a
// running platform double. Only for test targets that link the store.
#include <memory>
#include <stdexcept>

#include "storage/storage.h"
#include "testing/platform_double.h"
#include "testing/tempdir.h"

namespace fp::testing {

struct PlatformStore {
  TempDir dir;
  std::unique_ptr<storage::Storage> store;
  std::unique_ptr<PlatformDouble> platform;

  // Throws when either cannot start, so the test fails at its first line.
  PlatformStore() {
    auto s = storage::OpenWith(Context::Background(), dir.file("state.db"), {});
    if (!s) throw std::runtime_error(s.error().Text());
    store = std::move(*s);
    auto p = PlatformDouble::Start();
    if (!p) throw std::runtime_error(p.error().Text());
    platform = std::move(*p);
  }
};

}  // namespace fp::testing
