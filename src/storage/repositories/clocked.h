#pragma once
// What most repositories hold: the shared database handle, and the clock
// that stamps the times they write.
#include <memory>

#include "core/clock.h"
#include "storage/db.h"

namespace fp::repositories {

class ClockedRepo {
 public:
  // Without a clock, the system clock.
  explicit ClockedRepo(storage::DB db, std::shared_ptr<Clock> clock = nullptr)
      : db_(std::move(db)), clock_(OrSystem(std::move(clock))) {}

 protected:
  mutable storage::DB db_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace fp::repositories
