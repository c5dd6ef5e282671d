#pragma once
// The identity row as its users see it: enrolment writes it, the sync's
// handshake loop rewrites it, the credential write-back replaces its
// refresh token. Bound to the identity repository at start-up.
#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "domain/records.h"

namespace fp::domain {

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // None when no identity is stored.
  virtual Result<std::optional<EdgeServer>> Get(const Context& ctx) const = 0;
  virtual Status Upsert(const Context& ctx, const EdgeServer& e) const = 0;
};

// An IdentityStore over two functions (the repository's operations).
class FuncIdentityStore final : public IdentityStore {
 public:
  using GetFn = std::function<Result<std::optional<EdgeServer>>(const Context&)>;
  using UpsertFn = std::function<Status(const Context&, const EdgeServer&)>;
  FuncIdentityStore(GetFn get, UpsertFn upsert) : get_(std::move(get)), upsert_(std::move(upsert)) {}
  Result<std::optional<EdgeServer>> Get(const Context& ctx) const override { return get_(ctx); }
  Status Upsert(const Context& ctx, const EdgeServer& e) const override { return upsert_(ctx, e); }

 private:
  GetFn get_;
  UpsertFn upsert_;
};

// An IdentityStore over any repository with Get and Upsert of that shape.
template <typename Repo>
std::shared_ptr<IdentityStore> IdentityStoreOf(Repo repo) {
  return std::make_shared<FuncIdentityStore>([repo](const Context& c) { return repo.Get(c); },
                                             [repo](const Context& c, const EdgeServer& e) { return repo.Upsert(c, e); });
}

}  // namespace fp::domain
