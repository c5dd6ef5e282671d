/*
 * Runs the identity, device, config, sync-state, capability and host-tag repositories against a
 * real migrated database, a new one for each test. The tests write through a repository, then
 * check the result through its read methods or through raw SQL. The raw SQL shows what the read
 * methods hide, such as NULL against empty text and the exact form of a stored time. Failures are
 * provoked from outside, by renaming a column, adding a trigger or cancelling the context, and the
 * tests then pin the error text and the rows left behind.
 */
#include "storage/repositories/platform_state.h"

#include <regex>

#include "storage/repositories/test_util.h"

namespace fp::repositories {
namespace {

using namespace std::chrono_literals;

// Agent form: date, time, optional fraction, "+0000 UTC".
const std::regex kAgentForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)");
// regex_match has to cover the whole text, so the two forms exclude each other: "2025-03-01
// 12:00:05" fits only this one, and the same time with " +0000 UTC" fits only the agent form.
const std::regex kDatabaseForm(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

using PlatformState = StoreTest;

TEST_F(PlatformState, IdentityGetUpsert) {
  IdentityRepo repo = NewIdentity(db());
  auto none = repo.Get(ctx());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // 1740830405 seconds after the epoch is 2025-03-01 12:00:05 UTC. The extra 250 ms show that
  // fractions survive the round trip; they are stored as ".25", without a trailing zero.
  domain::EdgeServer e{"es-1", "edge", "ws", "tok-1", "https://c", "https://f",
                       SysTime{} + std::chrono::seconds(1740830405) + 250ms};
  ASSERT_TRUE(repo.Upsert(ctx(), e));
  e.Name = "edge two";
  e.RefreshToken = "tok-2";
  ASSERT_TRUE(repo.Upsert(ctx(), e));
  EXPECT_EQ(Int("SELECT count(*) FROM identity"), 1);
  auto got = repo.Get(ctx());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "edge two");
  EXPECT_EQ((*got)->RefreshToken, "tok-2");
  EXPECT_EQ((*got)->RegisteredAt, e.RegisteredAt);
  EXPECT_EQ(Text("SELECT registered_at FROM identity"), "2025-03-01 12:00:05.25 +0000 UTC");
}

TEST_F(PlatformState, IdentityReadErrorIsNotNoIdentity) {
  IdentityRepo repo = NewIdentity(db());
  // The table still exists and is empty here, so a Get that swallowed the failed query would look
  // just like one that found no identity.
  ASSERT_TRUE(db().Exec(ctx(), "ALTER TABLE identity RENAME COLUMN refresh_token TO other"));
  auto got = repo.Get(ctx());
  ASSERT_FALSE(got);
  // rfind with start 0 tests for a prefix; the database's own wording after it is left open.
  EXPECT_EQ(got.error().Text().rfind("identity get: ", 0), 0u);
}

// Sets only the fields the device tests vary. An empty url stands for a device without a stream,
// which is stored as NULL.
domain::Device Dev(std::string id, std::string name, std::string url, bool enabled = true) {
  domain::Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Kind = "ipcam";
  d.StreamURL = std::move(url);
  d.Enabled = enabled;
  return d;
}

TEST_F(PlatformState, DevicesReplaceKeepsProbeResultsAndDeletesMissing) {
  DevicesRepo repo = NewDevices(db());
  ASSERT_TRUE(repo.Replace(ctx(), {Dev("a", "A", "rtsp://a"), Dev("b", "B", "rtsp://b"), Dev("c", "C", "")}));
  // Written by SQL so that the next Replace has something to preserve: updating an existing device
  // must leave these two columns alone.
  ASSERT_TRUE(db().Exec(ctx(), "UPDATE devices SET connectivity_status = 'online', connectivity_consec_failures = 3"));
  auto a2 = Dev("a", "A2", "rtsp://a2");
  // The list names a twice and omits b. The duplicate must simply update the same row again, and b
  // must go, which leaves two rows.
  ASSERT_TRUE(repo.Replace(ctx(), {a2, Dev("c", "C", ""), a2}));
  auto list = repo.List(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "A2");
  EXPECT_EQ((*list)[0].StreamURL, "rtsp://a2");
  EXPECT_EQ((*list)[0].Geolocation.MetaJSON, "{}");
  EXPECT_EQ((*list)[0].ConfigJSON, "{}");
  EXPECT_EQ(Text("SELECT connectivity_status FROM devices WHERE cindral_device_id = 'a'"), "online");
  EXPECT_EQ(Int("SELECT connectivity_consec_failures FROM devices WHERE cindral_device_id = 'c'"), 3);
  EXPECT_EQ(Text("SELECT stream_url FROM devices WHERE cindral_device_id = 'c'"), "<null>");
  // The two time columns of one row differ in form: synced_at has no zone, while updated_at ends
  // in "+0000 UTC".
  EXPECT_TRUE(std::regex_match(Text("SELECT synced_at FROM devices WHERE cindral_device_id = 'a'"), kDatabaseForm));
  EXPECT_TRUE(std::regex_match(Text("SELECT updated_at FROM devices WHERE cindral_device_id = 'a'"), kAgentForm));

  // Here d has a URL but is disabled, so only e may come back from ListEnabled.
  ASSERT_TRUE(repo.Replace(ctx(), {Dev("d", "D", "rtsp://d", false), Dev("e", "E", "rtsp://e")}));
  auto enabled = repo.ListEnabled(ctx());
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, "e");

  ASSERT_TRUE(repo.Replace(ctx(), {}));
  EXPECT_EQ(Int("SELECT count(*) FROM devices"), 0);
}

TEST_F(PlatformState, DevicesReplaceIsAllOrNothing) {
  DevicesRepo repo = NewDevices(db());
  ASSERT_TRUE(repo.Replace(ctx(), {Dev("a", "A", "rtsp://a")}));
  // The trigger refuses only b. As devices are written in list order, x is already in when b
  // fails, so the final check proves that x was rolled back and that a was not deleted.
  ASSERT_TRUE(db().Exec(ctx(), "CREATE TRIGGER no_b BEFORE INSERT ON devices WHEN NEW.cindral_device_id = 'b' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = repo.Replace(ctx(), {Dev("x", "X", "rtsp://x"), Dev("b", "B", "rtsp://b")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "devices upsert b: refused");
  auto list = repo.List(ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "a");
}

TEST_F(PlatformState, ConfigReplaceSetAll) {
  ConfigRepo repo = NewConfig(db());
  ASSERT_TRUE(repo.Replace(ctx(), {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(repo.Set(ctx(), "a", "3"));
  ASSERT_TRUE(repo.Set(ctx(), "c", "4"));
  auto all = repo.All(ctx());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"c", "4"}}));
  // Key a was last written by Set, so this checks the time form of Set, not that of Replace.
  EXPECT_TRUE(std::regex_match(Text("SELECT updated_at FROM config WHERE key = 'a'"), kDatabaseForm));
  ASSERT_TRUE(repo.Replace(ctx(), {}));
  EXPECT_TRUE(repo.All(ctx())->empty());
}

TEST_F(PlatformState, SyncStateLifecycle) {
  SyncStateRepo repo = NewSyncState(db());
  // An endpoint never recorded gives a filled-in row, not an error, so callers need no special
  // case for the first sync.
  auto fresh = repo.Get(ctx(), "devices");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Endpoint, "devices");
  EXPECT_EQ(fresh->ETag, "");
  EXPECT_EQ(fresh->LastSuccessAt, SysTime{});
  EXPECT_EQ(fresh->ConsecutiveFailures, 0);

  ASSERT_TRUE(repo.RecordFailure(ctx(), "devices", Error("boom")));
  auto one = repo.Get(ctx(), "devices");
  EXPECT_EQ(one->ConsecutiveFailures, 1);
  EXPECT_EQ(one->LastError, "boom");
  EXPECT_EQ(one->LastSuccessAt, SysTime{});
  // A wrapped error counts like a plain one. The counter goes 1, 2, 3 until a success sets it back
  // to 0.
  ASSERT_TRUE(repo.RecordFailure(ctx(), "devices", Wrap("get", Error("again"))));
  ASSERT_TRUE(repo.RecordFailure(ctx(), "devices", Error("third")));
  EXPECT_EQ(repo.Get(ctx(), "devices")->ConsecutiveFailures, 3);
  ASSERT_TRUE(repo.RecordSuccess(ctx(), "devices", "W/\"e1\""));
  auto ok = repo.Get(ctx(), "devices");
  EXPECT_EQ(ok->ConsecutiveFailures, 0);
  EXPECT_EQ(ok->LastError, "");
  EXPECT_EQ(ok->ETag, "W/\"e1\"");
  EXPECT_NE(ok->LastSuccessAt, SysTime{});
  EXPECT_NE(ok->LastAttemptAt, SysTime{});
  // Success clears the error to NULL in the table, which Get returned above as empty text.
  EXPECT_EQ(Text("SELECT last_error FROM sync_state"), "<null>");
}

TEST_F(PlatformState, CapabilitiesAndHostTags) {
  CapabilitiesRepo caps = NewCapabilities(db());
  EXPECT_EQ(*caps.Get(ctx()), "");
  ASSERT_TRUE(caps.Set(ctx(), R"({"gpu":false})"));
  ASSERT_TRUE(caps.Set(ctx(), R"({"gpu":true})"));
  EXPECT_EQ(*caps.Get(ctx()), R"({"gpu":true})");
  EXPECT_EQ(Int("SELECT count(*) FROM host_capabilities"), 1);

  HostTagsRepo tags = NewHostTags(db());
  ASSERT_TRUE(tags.Replace(ctx(), {{"site", "north"}, {"rack", "2"}}, "cindral"));
  // A tag of another source, which the next Replace for "cindral" must keep while it drops rack.
  ASSERT_TRUE(db().Exec(ctx(), "INSERT INTO host_tags (key, value, source) VALUES ('owner', 'ops', 'local')"));
  ASSERT_TRUE(tags.Replace(ctx(), {{"site", "south"}}, "cindral"));
  EXPECT_EQ(*tags.All(ctx()), (std::map<std::string, std::string>{{"owner", "ops"}, {"site", "south"}}));
  // A key held by another source fails the whole replace.
  auto st = tags.Replace(ctx(), {{"owner", "x"}, {"zone", "z"}}, "cindral");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("host_tags insert owner: ", 0), 0u) << st.error().Text();
  // The old site tag is still there and zone is not, so the failed call left neither a deletion
  // nor an insert behind.
  EXPECT_EQ(*tags.All(ctx()), (std::map<std::string, std::string>{{"owner", "ops"}, {"site", "south"}}));
}

TEST_F(PlatformState, CancelledContextCarriesPrefixAndCause) {
  ConfigRepo repo = NewConfig(db());
  auto c = Context::Background().WithCancel();
  // Cancelled before the call, so Set must fail while its error still matches ErrCanceled under
  // the added prefix.
  c.cancel();
  auto st = repo.Set(c.ctx, "k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "config set k: context canceled");
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
}

}  // namespace
}  // namespace fp::repositories
