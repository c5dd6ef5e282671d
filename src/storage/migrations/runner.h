#pragma once
// The migration runner. It keeps its own version table: created in one
// transaction with a row for version 0; each migration then runs in its own
// transaction together with its version row, so a failing migration leaves
// the database at the previous version.
//
// Written over any handle with Begin/Exec/QueryRow and transactions with
// ExecScript/Commit (the store's DB), so that this package does not depend
// on the store that runs it.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "storage/migrations/migrations.h"

namespace fp::migrations {

template <typename DB>
Status EnsureVersionTable(const Context& ctx, DB& db) {
  bool exists = false;
  auto st = db.Query(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {kVersionTable},
                     [&](const auto&) {
                       exists = true;
                       return Ok();
                     });
  if (!st) return st;
  if (exists) return Ok();
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(tx.error());
  if (auto s = tx->ExecScript(ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                               "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                               "version_id INTEGER NOT NULL, "
                                               "is_applied INTEGER NOT NULL, "
                                               "tstamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
                                               kVersionTable));
      !s)
    return s;
  if (auto r = tx->Exec(ctx, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (0, 1)", kVersionTable));
      !r)
    return Fail(r.error());
  return tx->Commit();
}

// The newest applied version; 0 for a database with only the initial row.
template <typename DB>
Result<int64_t> CurrentVersion(const Context& ctx, DB& db) {
  if (auto st = EnsureVersionTable(ctx, db); !st) return Fail(st.error());
  int64_t v = 0;
  auto st = db.Query(ctx, fmt::format("SELECT version_id FROM {} WHERE is_applied = 1 ORDER BY id DESC LIMIT 1",
                                      kVersionTable),
                     {}, [&](const auto& row) {
                       v = row.Int(0);
                       return Ok();
                     });
  if (!st) return Fail(st.error());
  return v;
}

// Applies every migration above the current version up to target, in order.
template <typename DB>
Status UpTo(const Context& ctx, DB& db, int target) {
  auto cur = CurrentVersion(ctx, db);
  if (!cur) return Fail(cur.error());
  for (const Migration& m : All()) {
    if (m.Version <= *cur || m.Version > target) continue;
    auto tx = db.Begin(ctx);
    if (!tx) return Fail(tx.error());
    Status st = tx->ExecScript(ctx, m.Up);
    if (st) {
      auto r = tx->Exec(ctx, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", kVersionTable),
                        {m.Version});
      if (!r) st = Fail(r.error());
    }
    if (st) st = tx->Commit();
    if (!st) return FailWrap(fmt::format("migration {} {}", m.Version, m.Name), st.error());
  }
  return Ok();
}

template <typename DB>
Status Up(const Context& ctx, DB& db) {
  return UpTo(ctx, db, Latest());
}

// Reverts the applied migrations above target, newest first; each down step
// removes its version row in the same transaction.
template <typename DB>
Status DownTo(const Context& ctx, DB& db, int target) {
  auto all = All();
  for (;;) {
    auto cur = CurrentVersion(ctx, db);
    if (!cur) return Fail(cur.error());
    if (*cur <= target) return Ok();
    const Migration* m = nullptr;
    for (const Migration& x : all)
      if (x.Version == *cur) m = &x;
    if (m == nullptr) return Fail(fmt::format("migration {} unknown", *cur));
    auto tx = db.Begin(ctx);
    if (!tx) return Fail(tx.error());
    Status st = tx->ExecScript(ctx, m->Down);
    if (st) {
      auto r = tx->Exec(ctx, fmt::format("DELETE FROM {} WHERE version_id = ?", kVersionTable), {m->Version});
      if (!r) st = Fail(r.error());
    }
    if (st) st = tx->Commit();
    if (!st) return FailWrap(fmt::format("migration {} {} down", m->Version, m->Name), st.error());
  }
}

}  // namespace fp::migrations
