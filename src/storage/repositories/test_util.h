/*
 * Gives each test its own store and two helpers that read the first column of a row by raw SQL.
 * GoogleTest builds a new fixture object per test, so no rows carry over.
 */
#pragma once
// A freshly migrated state.db in a temporary directory, for repository tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/storage.h"
#include "testing/tempdir.h"

namespace fp::repositories {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::OpenWith(Context::Background(), dir_.file("state.db"), {});
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a null
    // store_.
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  storage::DB& db() { return store_->DB(); }
  const Context& ctx() { return ctx_; }

  int64_t Int(const std::string& sql, const storage::Args& args = {}) {
    int64_t v = -1;
    auto st = db().QueryRow(ctx_, sql, args, [&](const storage::Row& r) {
      v = r.Int(0);
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Text());
    return v;
  }
  std::string Text(const std::string& sql, const storage::Args& args = {}) {
    std::string v = "<none>";
    auto st = db().QueryRow(ctx_, sql, args, [&](const storage::Row& r) {
      v = r.IsNull(0) ? "<null>" : r.Text(0);
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Text());
    return v;
  }

  fp::testing::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  Context ctx_ = Context::Background();
};

}  // namespace fp::repositories
