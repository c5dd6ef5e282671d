#include "eventupload/orphans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/repositories/events.h"
#include "storage/storage.h"
#include "testing/tempdir.h"

namespace fp::eventupload {
namespace {

namespace fs = std::filesystem;

// A store and an events blob base as the agent lays them out.
class OrphanSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::OpenWith(Context::Background(), dir_.file("state.db"), {});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    repo_.emplace(store_->DB());
    base_ = dir_.path() / "blobs" / "events";
    fs::create_directories(base_);
  }

  static std::string Rel(const std::string& id) { return id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id; }

  // The files of one event directory; `partial` leaves what a process killed
  // inside an atomic write leaves behind.
  void Files(const std::string& rel, bool partial = false) {
    fs::create_directories(base_ / rel);
    std::ofstream(base_ / rel / "snapshot.jpg") << "jpeg";
    if (partial) std::ofstream(base_ / rel / ".crop-car.jpg.tmp-0123456789ab") << "jp";
  }

  void Row(const std::string& id, const std::string& blob_dir, const std::string& status = "pending") {
    domain::Event e;
    e.ID = id;
    e.DeviceID = "cam-1";
    e.CapturedAt = std::chrono::system_clock::now();
    e.Kind = "vehicle";
    e.PayloadJSON = "{}";
    e.BlobDir = blob_dir;
    e.Status = status;
    ASSERT_TRUE(repo_->Insert(Context::Background(), e));
  }

  BlobDirLookup Lookup() {
    return [this](std::string_view id) { return repo_->BlobDirFor(id); };
  }

  testing::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  std::optional<repositories::EventsRepo> repo_;
  fs::path base_;
};

TEST_F(OrphanSweepTest, RemovesOnlyDirectoriesNoRowNames) {
  // Kept: a pending event, a sent one within retention, an expired one whose
  // directory is still there (aging keeps the column).
  const std::string pending = "aa11pending0000000000000000000001";
  const std::string sent = "aa11sent000000000000000000000002";
  const std::string expired = "bb22expired00000000000000000003";
  for (const auto& [id, st] : std::vector<std::pair<std::string, std::string>>{
           {pending, "pending"}, {sent, "sent"}, {expired, "expired"}}) {
    Files(Rel(id));
    Row(id, Rel(id), st);
  }
  // Removed: killed before the insert (one half written), and a row whose
  // column was cleared while the directory stayed.
  const std::string killed = "aa11killed0000000000000000000004";
  const std::string half = "cc33half00000000000000000000005";
  const std::string cleared = "dd44cleared0000000000000000006";
  Files(Rel(killed));
  Files(Rel(half), true);
  Files(Rel(cleared));
  Row(cleared, "", "sent");
  // Left alone: shapes the emitter never writes.
  fs::create_directories(base_ / "notes");
  fs::create_directories(base_ / "ee" / "55" / "ff66mismatch");
  std::ofstream(base_ / "ee" / "55" / "ee55file") << "x";

  auto got = RemoveOrphanBlobDirs(base_.string(), Lookup());
  EXPECT_EQ(got.Removed, 3);
  EXPECT_EQ(got.Failed, 0);
  for (const auto& id : {pending, sent, expired}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(fs::exists(base_ / Rel(id) / "snapshot.jpg"));
  }
  for (const auto& id : {killed, half, cleared}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fs::exists(base_ / Rel(id)));
  }
  // Nesting left empty goes too; nesting still in use stays.
  EXPECT_FALSE(fs::exists(base_ / "cc"));
  EXPECT_FALSE(fs::exists(base_ / "dd"));
  EXPECT_TRUE(fs::exists(base_ / "aa" / "11"));
  EXPECT_TRUE(fs::exists(base_ / "notes"));
  EXPECT_TRUE(fs::exists(base_ / "ee" / "55" / "ff66mismatch"));
  EXPECT_TRUE(fs::exists(base_ / "ee" / "55" / "ee55file"));

  // A second pass finds nothing left to do.
  got = RemoveOrphanBlobDirs(base_.string(), Lookup());
  EXPECT_EQ(got.Removed, 0);
}

TEST_F(OrphanSweepTest, KeepsDirectoriesItCannotLookUp) {
  const std::string id = "ab12unknown000000000000000000007";
  Files(Rel(id));
  auto got = RemoveOrphanBlobDirs(base_.string(), [](std::string_view) -> Result<std::string> {
    return Fail("events blob dir: database is locked");
  });
  EXPECT_EQ(got.Removed, 0);
  EXPECT_EQ(got.Failed, 1);
  EXPECT_TRUE(fs::exists(base_ / Rel(id) / "snapshot.jpg"));
}

TEST_F(OrphanSweepTest, MissingBaseIsNoFailure) {
  auto got = RemoveOrphanBlobDirs((dir_.path() / "nowhere").string(), Lookup());
  EXPECT_EQ(got.Removed, 0);
  EXPECT_EQ(got.Failed, 0);
}

}  // namespace
}  // namespace fp::eventupload
