#pragma once
// A state.db with page-level damage, for the suites that check how the
// agent finds and reports a corrupt store: filled with enough audit rows to
// span many pages, closed (which folds the WAL into the file), then the
// cell areas of a few of its last pages overwritten with garbage. Only for
// test targets that link the store.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "storage/storage.h"

namespace fp::testing {

// A migrated store at path holding rows audit rows.
inline Status FillStore(const std::string& path, int rows = 3000) {
  auto s = storage::OpenWith(Context::Background(), path, {});
  if (!s) return Fail(s.error());
  auto db = (*s)->DB();
  auto tx = db.Begin(Context::Background());
  if (!tx) return Fail(tx.error());
  for (int i = 0; i < rows; ++i) {
    auto st = tx->Exec(Context::Background(), "INSERT INTO audit_log(kind, payload_json) VALUES (?, ?)",
                       {"test.kind", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}"});
    if (!st) return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return st;
  return (*s)->Close();
}

// Overwrites half of each of three of the last pages of a closed store
// (the audit rows FillStore wrote last), leaving the header and the schema
// intact so the file still opens.
inline Status DamageStore(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f.is_open()) return Fail("open " + path);
  unsigned char hdr[18] = {};
  f.read(reinterpret_cast<char*>(hdr), sizeof hdr);
  if (!f) return Fail("read header of " + path);
  int64_t page_size = (hdr[16] << 8) | hdr[17];
  if (page_size == 1) page_size = 65536;
  const int64_t page_count = static_cast<int64_t>(std::filesystem::file_size(path)) / page_size;
  if (page_count <= 20) return Fail("store too small to damage: " + std::to_string(page_count) + " pages");
  for (int64_t pg : {page_count - 2, page_count - 5, page_count - 9}) {
    f.seekp((pg - 1) * page_size + 8);
    std::string junk(static_cast<std::size_t>(page_size / 2), '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  f.flush();
  return f ? Ok() : Fail("write " + path);
}

// Overwrites the whole root page of a table of a closed store, so that
// every read of the table fails as malformed while the rest still opens.
inline Status DamageTable(const std::string& path, const std::string& table) {
  int64_t root = 0, page_size = 0;
  {
    auto s = storage::OpenWith(Context::Background(), path, {});
    if (!s) return Fail(s.error());
    auto db = (*s)->DB();
    auto st = db.QueryRow(Context::Background(), "SELECT rootpage FROM sqlite_master WHERE name = ?", {table},
                          [&](const storage::Row& r) {
                            root = r.Int(0);
                            return Ok();
                          });
    if (!st) return st;
    st = db.QueryRow(Context::Background(), "PRAGMA page_size", {}, [&](const storage::Row& r) {
      page_size = r.Int(0);
      return Ok();
    });
    if (!st) return st;
    if (auto c = (*s)->Close(); !c) return c;
  }
  if (root <= 1 || page_size <= 0) return Fail("no root page for " + table);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f.is_open()) return Fail("open " + path);
  f.seekp((root - 1) * page_size);
  std::string junk(static_cast<std::size_t>(page_size), '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  f.flush();
  return f ? Ok() : Fail("write " + path);
}

}  // namespace fp::testing
