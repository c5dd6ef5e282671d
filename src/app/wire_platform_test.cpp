// The platform clients as the agent wires them: the write-back of a rotated
// refresh token into the identity row of a real state.db, against the
// loopback platform double.
#include "app/wire_platform.h"

#include <gtest/gtest.h>

#include "httptransport/transport.h"
#include "storage/repositories/platform_state.h"
#include "storage/storage.h"
#include "testing/audit_recorder.h"
#include "testing/platform_double.h"
#include "testing/tempdir.h"

namespace fp::app {
namespace {

using fp::testing::PlatformDouble;

constexpr const char* kSeeded = "ref-seeded-1";

// A rotation the row takes, and two the database refuses: the platform has
// already retired the old token, so the new one stays in the holder (a new
// client refreshes with it) and the failure is logged and audited.
TEST(TokenWriteBackTest, RotatedTokenIsStoredOrItsFailureIsAuditedAndTheHolderKeepsIt) {
  struct Case {
    const char* name;
    const char* damage;  // SQL run on the store before the rotation
    bool stored;
  };
  const Case cases[] = {
      {"row written", "", true},
      {"write refused",
       "CREATE TRIGGER refuse_identity BEFORE UPDATE ON identity BEGIN SELECT RAISE(ABORT, 'store refused'); END",
       false},
      {"row unreadable", "ALTER TABLE identity RENAME TO identity_moved", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto platform = PlatformDouble::Start();
    ASSERT_TRUE(platform) << platform.error().Text();
    (*platform)->SetRefreshToken(kSeeded);
    fp::testing::TempDir dir;
    auto store = storage::OpenWith(Context::Background(), dir.file("state.db"), {});
    ASSERT_TRUE(store) << store.error().Text();
    auto db = (*store)->DB();
    const domain::EdgeServer seeded{"es-double-1", "seeded", "ws-double", kSeeded, (*platform)->BaseURL(), ""};
    ASSERT_TRUE(repositories::NewIdentity(db).Upsert(Context::Background(), seeded));

    fp::testing::AuditRecorder audits;
    config::Config cfg;
    cfg.CindralBaseURL = (*platform)->BaseURL();
    auto link = std::make_shared<PlatformLink>();
    link->In.Cfg = &cfg;
    link->In.DB = db;
    link->In.Audit = audits.Func();
    link->In.Transport = std::make_shared<httptransport::Transport>();
    domain::Credential c;
    c.EdgeServerID = seeded.EdgeServerID;
    c.RefreshToken = kSeeded;
    link->Credentials->Set(c);
    if (*k.damage != '\0') {
      auto damaged = db.Exec(Context::Background(), k.damage);
      ASSERT_TRUE(damaged) << damaged.error().Text();
    }

    // The first call refreshes (no access token yet), and the double rotates.
    auto got = link->ClientFor("")->GetConfig(Context::Background(), "");
    ASSERT_TRUE(got) << got.error().Text();
    const std::string rotated = (*platform)->RefreshToken();
    ASSERT_NE(rotated, kSeeded);
    EXPECT_EQ(link->Credentials->Get().RefreshToken, rotated);

    const auto failures = audits.Count("auth.token_store_failed");
    if (k.stored) {
      EXPECT_EQ(failures, 0);
      auto row = repositories::NewIdentity(db).Get(Context::Background());
      ASSERT_TRUE(row && row->has_value());
      EXPECT_EQ((*row)->RefreshToken, rotated);
    } else {
      EXPECT_EQ(failures, 1) << ::testing::PrintToString(audits.Entries());
      for (const auto& e : audits.Entries()) EXPECT_EQ(e.Payload.find(rotated), std::string::npos) << e.Payload;
    }
    // A new client starts from the holder's token: the double accepts only
    // the rotated one.
    auto again = link->ClientFor("")->GetConfig(Context::Background(), "");
    EXPECT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*platform)->Http().Count("POST", PlatformDouble::kRefresh), 2u);
    EXPECT_TRUE((*store)->Close());
  }
}

}  // namespace
}  // namespace fp::app
