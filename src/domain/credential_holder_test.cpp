/*
 * Checks that the version moves only on a real change of credential, and that a waiter is released
 * either by such a change or by its context ending.
 */
#include "domain/credential_holder.h"

#include <gtest/gtest.h>

#include <thread>

namespace fp::domain {
namespace {

TEST(CredentialHolder, SetAndRotateBumpTheVersion) {
  CredentialHolder h;
  EXPECT_TRUE(h.Get().Empty());
  const Credential c{.EdgeServerID = "es1", .RefreshToken = "r1"};
  EXPECT_EQ(h.Set(c), 1u);
  h.RotateRefreshToken("r2");
  EXPECT_EQ(h.Get().RefreshToken, "r2");
  EXPECT_EQ(h.Get().EdgeServerID, "es1");
  EXPECT_EQ(h.Version(), 2u);
  h.RotateRefreshToken("");    // never leaves the holder without a token
  h.RotateRefreshToken("r2");  // same token: no change to wake anyone for
  EXPECT_EQ(h.Get().RefreshToken, "r2");
  EXPECT_EQ(h.Version(), 2u);
}

TEST(CredentialHolder, WaitChangedWakesOnSetAndEndsWithTheContext) {
  CredentialHolder h;
  // Taken before the writer starts: if Set runs before the wait begins, the version already
  // differs and WaitChanged returns at once instead of missing the wake-up.
  const auto seen = h.Version();
  std::jthread writer([&] {
    Credential c;
    c.RefreshToken = "r1";
    h.Set(c);
  });
  EXPECT_TRUE(h.WaitChanged(Context::Background(), seen));
  writer.join();

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(h.WaitChanged(ctx, h.Version()));
}

}  // namespace
}  // namespace fp::domain
