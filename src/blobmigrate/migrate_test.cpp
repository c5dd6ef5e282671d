/*
 * Runs the migration against a real event store and real directories, then checks its two text
 * helpers with tables. The fixture inserts events, creates their files and hands the repository to
 * Run through the EventsRepoOf adapter. Results are read back from three places: the files on
 * disk, the payloads in the database and the recorded audit entries. Failures are provoked by a
 * repository that deletes rows during the run and by closing the database.
 */
#include "blobmigrate/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/files.h"
#include "storage/repositories/audit.h"
#include "storage/repositories/events.h"
#include "storage/repositories/test_util.h"
#include "testing/audit_recorder.h"

namespace fp::blobmigrate {
namespace {

namespace fs = std::filesystem;

using fp::testing::Recorded;

class MigrateTest : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // lines below would use a store that may not exist.
    if (HasFatalFailure()) return;
    repo_ = std::make_unique<repositories::EventsRepo>(store_->DB());
    // The adapter keeps a reference to the repository, so repo_ must be created first and outlive
    // it. The order of the two members ensures that on destruction.
    adapter_ = std::make_unique<EventsRepoOf<repositories::EventsRepo>>(*repo_);
    base_ = dir_.file("blobs/events");
    fs::create_directories(base_);
  }

  // Inserts an event; with files, creates its directory holding them.
  void Add(const std::string& id, const std::string& kind, const std::string& blob_dir, const std::string& payload,
           std::vector<std::string> files = {}, std::string_view status = domain::kEventPending) {
    domain::Event e;
    e.ID = id;
    e.DeviceID = "cam-1";
    e.Kind = kind;
    e.BlobDir = blob_dir;
    e.PayloadJSON = payload;
    e.Status = std::string(status);
    ASSERT_TRUE(repo_->Insert(ctx_, e));
    // The content names both the original file and the event, so after a rename a test can tell
    // which file it is reading.
    for (const auto& f : files) Touch(base_ + "/" + blob_dir + "/" + f, f + " of " + id);
  }
  static void Touch(const std::string& path, const std::string& content) {
    // A name such as "crop.jpg/inner" therefore makes crop.jpg a directory, which one of the
    // events below uses.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }
  std::string Payload(const std::string& id) { return Text("SELECT payload_json FROM events WHERE id = ?", {id}); }
  std::string Read(const std::string& rel) {
    auto r = ReadFile(base_ + "/" + rel);
    // The marker tells an absent file from an empty one.
    return r ? *r : "<missing>";
  }
  bool Exists(const std::string& rel) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone.
    return fs::symlink_status(base_ + "/" + rel, ec).type() != fs::file_type::not_found;
  }
  AuditFunc Recorder() { return audit_.Func(); }
  std::vector<Recorded> Audits() { return audit_.Entries(); }

  std::unique_ptr<repositories::EventsRepo> repo_;
  std::unique_ptr<EventsRepoOf<repositories::EventsRepo>> adapter_;
  std::string base_;
  fp::testing::AuditRecorder audit_;
};

TEST_F(MigrateTest, MigratesPendingLegacyEventsOnly) {
  // This payload already has a "crops" key and the directory already holds crop-plate.jpg. Neither
  // prevents the migration, since the presence of a regular crop.jpg decides; the old list and the
  // old file are both replaced.
  Add("ab12aa", "plate", "ab/12/ab12aa", R"({"z":1,"a":"x<y&z>","n":1.5,"crops":["old"],"o":{"b":true,"a":null}})",
      {"crop.jpg", "snapshot.jpg", "crop-plate.jpg"});
  Add("cd34bb", "Vehicle-2", "cd/34/cd34bb", "", {"crop.jpg"});
  // The kind has no usable character, so the name falls back to "crop" and the file becomes
  // crop-crop.jpg. The array payload is not an object and is replaced by a new one.
  Add("ef56cc", "#!-", "ef/56/ef56cc", "[1,2]", {"crop.jpg"});
  Add("no-dir", "plate", "", R"({"k":1})");
  Add("no-crop", "plate", "no/cr/no-crop", R"({"k":2})", {"snapshot.jpg"});
  Add("crop-is-dir", "plate", "cr/op/crop-is-dir", R"({"k":3})", {"crop.jpg/inner"});
  // These two have a legacy crop but are no longer pending, so the listing leaves them out and
  // their files keep the old name.
  Add("sent-one", "plate", "se/nt/sent-one", R"({"k":4})", {"crop.jpg"}, domain::kEventSent);
  Add("dead-one", "plate", "de/ad/dead-one", R"({"k":5})", {"crop.jpg"}, domain::kEventDead);

  auto n = blobmigrate::Run(ctx_, base_, *adapter_, Recorder());
  ASSERT_TRUE(n) << n.error().Text();
  // The three are ab12aa, cd34bb and ef56cc. The events without a directory, without a crop or
  // with a directory in its place are skipped, which is not a failure and leaves no audit entry.
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(Audits().empty());

  // The legacy crop replaced the file of the new name; other keys kept,
  // written back sorted.
  EXPECT_FALSE(Exists("ab/12/ab12aa/crop.jpg"));
  EXPECT_EQ(Read("ab/12/ab12aa/crop-plate.jpg"), "crop.jpg of ab12aa");
  EXPECT_EQ(Read("ab/12/ab12aa/snapshot.jpg"), "snapshot.jpg of ab12aa");
  EXPECT_EQ(Payload("ab12aa"),
            R"({"a":"x\u003cy\u0026z\u003e","crops":["plate"],"n":1.5,"o":{"a":null,"b":true},"z":1})");
  EXPECT_EQ(Read("cd/34/cd34bb/crop-vehicle2.jpg"), "crop.jpg of cd34bb");
  EXPECT_EQ(Payload("cd34bb"), R"({"crops":["vehicle2"]})");
  EXPECT_EQ(Read("ef/56/ef56cc/crop-crop.jpg"), "crop.jpg of ef56cc");
  EXPECT_EQ(Payload("ef56cc"), R"({"crops":["crop"]})");

  EXPECT_EQ(Payload("no-dir"), R"({"k":1})");
  EXPECT_EQ(Payload("no-crop"), R"({"k":2})");
  EXPECT_EQ(Payload("crop-is-dir"), R"({"k":3})");
  EXPECT_TRUE(fs::is_directory(base_ + "/cr/op/crop-is-dir/crop.jpg"));
  for (const char* id : {"sent-one", "dead-one"}) {
    // Rebuilds the directory from the ID: its first two characters, the next two, then the whole,
    // as in "se/nt/sent-one".
    const std::string rel = std::string(id, 2) + "/" + std::string(id + 2, 2) + "/" + id;
    EXPECT_EQ(Read(rel + "/crop.jpg"), std::string("crop.jpg of ") + id);
  }
  EXPECT_EQ(Payload("sent-one"), R"({"k":4})");

  // Idempotent: a second run finds nothing left to do.
  auto again = blobmigrate::Run(ctx_, base_, *adapter_, Recorder());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Payload("ab12aa"),
            R"({"a":"x\u003cy\u0026z\u003e","crops":["plate"],"n":1.5,"o":{"a":null,"b":true},"z":1})");
  EXPECT_TRUE(Audits().empty());
}

TEST_F(MigrateTest, NeverFollowsAPathOutsideItsBase) {
  const std::string outside = dir_.file("outside");
  Touch(outside + "/crop.jpg", "secret");
  Touch(outside + "/nk/ev/crop.jpg", "secret too");
  Touch(outside + "/target.jpg", "target");
  fs::create_symlink(outside, base_ + "/li");
  // From blobs/events, two steps up lead to the real outside directory, which holds a crop.jpg. A
  // missing check would thus rename an existing file and not merely fail to find one.
  Add("dotdot", "plate", "../../outside", "{}");
  Add("absolute", "plate", outside, "{}");
  // The path has no ".." and is relative, so only resolving the link reveals that it ends outside
  // the base.
  Add("via-link", "plate", "li/nk/ev", "{}");
  // A crop that is itself a link stays as it is.
  fs::create_directories(base_ + "/ln/kc/linked-crop");
  fs::create_symlink(outside + "/target.jpg", base_ + "/ln/kc/linked-crop/crop.jpg");
  Add("linked-crop", "plate", "ln/kc/linked-crop", R"({"k":1})");

  auto n = blobmigrate::Run(ctx_, base_, *adapter_, Recorder());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(ReadFile(outside + "/crop.jpg").value_or(""), "secret");
  EXPECT_EQ(ReadFile(outside + "/nk/ev/crop.jpg").value_or(""), "secret too");
  EXPECT_FALSE(fs::exists(outside + "/crop-plate.jpg"));
  EXPECT_FALSE(fs::exists(outside + "/nk/ev/crop-plate.jpg"));
  EXPECT_TRUE(fs::is_symlink(base_ + "/ln/kc/linked-crop/crop.jpg"));
  EXPECT_EQ(ReadFile(outside + "/target.jpg").value_or(""), "target");
  EXPECT_EQ(Payload("linked-crop"), R"({"k":1})");

  auto a = Audits();
  // Three refused directories give three entries. The linked crop is the fourth event, but it is
  // skipped as not being a regular file and so is not reported.
  ASSERT_EQ(a.size(), 3u);
  // Listed by creation second, then id: compare in id order.
  std::sort(a.begin(), a.end(), [](const Recorded& x, const Recorded& y) { return x.Payload < y.Payload; });
  const char* ids[] = {"absolute", "dotdot", "via-link"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].Kind, "blobmigrate.row_failed");
    // Position zero means that the payload starts with this text, which ties each entry to its
    // event after sorting.
    EXPECT_EQ(a[i].Payload.find(std::string("{\"event_id\":\"") + ids[i] + "\",\"error\":\"blob dir "), 0u)
        << a[i].Payload;
    EXPECT_NE(a[i].Payload.find("is outside"), std::string::npos) << a[i].Payload;
  }
}

// Deletes each event just before its payload is written, as if another
// writer had removed it.
class VanishingRepo final : public EventsRepo {
 public:
  VanishingRepo(const repositories::EventsRepo& repo, storage::DB db) : repo_(repo), db_(std::move(db)) {}
  Result<std::vector<domain::Event>> ListPendingForMigration(const Context& ctx) override {
    return repo_.ListPendingForMigration(ctx);
  }
  // The row is gone when the wrapped repository updates it, so its own error for a missing event
  // comes back and not one invented here. By then MigrateOne has already renamed the file.
  Status UpdatePayload(const Context& ctx, std::string_view id, std::string_view payload) override {
    (void)db_.Exec(ctx, "DELETE FROM events WHERE id = ?", {id});
    return repo_.UpdatePayload(ctx, id, payload);
  }

 private:
  const repositories::EventsRepo& repo_;
  storage::DB db_;
};

TEST_F(MigrateTest, FailuresAreAuditedPerEventOrEndTheRun) {
  Add("gone", "plate", "go/ne/gone", "{}", {"crop.jpg"});
  VanishingRepo vanishing(*repo_, store_->DB());
  auto n = blobmigrate::Run(ctx_, base_, vanishing, Recorder());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto a = Audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Kind, "blobmigrate.row_failed");
  // The first part of the message is added by MigrateOne to name the failed step; the rest is the
  // repository's text.
  EXPECT_EQ(a[0].Payload, R"({"event_id":"gone","error":"update payload: sql: no rows in result set"})");
  // The file keeps its new name.
  EXPECT_TRUE(Exists("go/ne/gone/crop-plate.jpg"));

  // Without an audit function the failure is simply skipped.
  Add("gone2", "plate", "go/ne/gone2", "{}", {"crop.jpg"});
  auto quiet = blobmigrate::Run(ctx_, base_, vanishing, nullptr);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, 0);

  // With the database closed the listing itself fails. There are no events to go through, so this
  // is the case where Run returns an error and not a count.
  ASSERT_TRUE(store_->DB().Close());
  auto failed = blobmigrate::Run(ctx_, base_, *adapter_, Recorder());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("blobmigrate: list pending: ", 0), 0u) << failed.error().Text();
}

TEST_F(MigrateTest, StartupStepRecordsCompletionDirectly) {
  repositories::AuditRepo audit(store_->DB());
  auto w = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(logging::Level::Debug, logging::Format::JSON, w);
  // Reads the entries back from the audit table, because RunAtStartup is given the repository's
  // direct function here and not the recorder. Each is joined as kind, blank and payload for a
  // single comparison.
  auto kinds = [&] {
    std::vector<std::string> out;
    auto r = audit.Recent(ctx_, 10);
    EXPECT_TRUE(r);
    for (const auto& e : *r) out.push_back(e.Kind + " " + e.PayloadJSON);
    return out;
  };
  // Nothing to migrate: no entry at all.
  EXPECT_EQ(RunAtStartup(base_, *adapter_, audit.Direct(), log), 0);
  EXPECT_TRUE(kinds().empty());

  Add("aa11xx", "person", "aa/11/aa11xx", "{}", {"crop.jpg"});
  Add("bb22yy", "face", "bb/22/bb22yy", "{}", {"crop.jpg"});
  EXPECT_EQ(RunAtStartup(base_, *adapter_, audit.Direct(), log), 2);
  // Two migrated events give one entry with their total.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"blobmigrate.completed {\"renamed\":2}"}));

  ASSERT_TRUE(store_->DB().Close());
  // Start-up must go on after a failed listing, so the result is 0 and the failure shows up as a
  // single warning in the log.
  EXPECT_EQ(RunAtStartup(base_, *adapter_, audit.Direct(), log), 0);
  EXPECT_EQ(w->Count("blob migration failed"), 1);
}

// The last case holds a character of two UTF-8 bytes. Both fall outside the accepted ranges and
// are dropped, leaving "plte".
TEST(SanitizeCropName, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"plate", "plate"}, {"Vehicle-2", "vehicle2"}, {"face_emb", "face_emb"},
               {"#!-", "crop"},    {"", "crop"},              {"Pl\xc3\xa4te", "plte"}};
  for (const auto& c : cases) EXPECT_EQ(SanitizeCropName(c.in), c.out) << c.in;
}

// The number case sits on the limits of plain notation: 1e20 and 0.000001 are written out, while
// 1e21 and 1e-7 keep an exponent. The last case shows byte order for keys, where capitals come
// before small letters, so "Z" precedes "a".
TEST(InjectCrops, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", R"({"crops":["x"]})"},
      {"null", R"({"crops":["x"]})"},
      {"[1]", R"({"crops":["x"]})"},
      {"{not json", R"({"crops":["x"]})"},
      {R"("text")", R"({"crops":["x"]})"},
      {R"({"crops":"a","b":[1,2.50,-3]})", R"({"b":[1,2.5,-3],"crops":["x"]})"},
      {R"({"n":[1e21,1e20,1e-7,0.000001,-0.0,12345678901234567890,100]})",
       R"({"crops":["x"],"n":[1e+21,100000000000000000000,1e-7,0.000001,-0,12345678901234567000,100]})"},
      {"{\"s\":\"\xc3\xa9\xe2\x80\xa8\\u0001\\n\\\"\"}", "{\"crops\":[\"x\"],\"s\":\"\xc3\xa9\\u2028\\u0001\\n\\\"\"}"},
      {R"({"Z":1,"a":2,"B":3})", R"({"B":3,"Z":1,"a":2,"crops":["x"]})"},
  };
  for (const auto& c : cases) {
    auto r = InjectCrops(c.in, "x");
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

}  // namespace
}  // namespace fp::blobmigrate
