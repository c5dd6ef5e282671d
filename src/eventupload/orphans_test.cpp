#include "eventupload/orphans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "eventupload/test_support.h"

namespace fp::eventupload {
namespace {

namespace fs = std::filesystem;

// A store and an events blob base as the agent lays them out.
class OrphanSweepTest : public testsupport::EventStoreTest {
 protected:
  // The files of one event directory; `partial` leaves what a process killed
  // inside an atomic write leaves behind.
  void Files(const std::string& rel, bool partial = false) {
    fs::create_directories(fs::path(base_) / rel);
    std::ofstream(fs::path(base_) / rel / "snapshot.jpg") << "jpeg";
    if (partial) std::ofstream(fs::path(base_) / rel / ".crop-car.jpg.tmp-0123456789ab") << "jp";
  }

  BlobDirLookup Lookup() {
    return [this](std::string_view id) { return repo_->BlobDirFor(id); };
  }
};

TEST_F(OrphanSweepTest, RemovesOnlyDirectoriesNoRowNames) {
  // Kept: a pending event, a sent one within retention, an expired one whose
  // directory is still there (aging keeps the column).
  const std::string pending = "aa11pending0000000000000000000001";
  const std::string sent = "aa11sent000000000000000000000002";
  const std::string expired = "bb22expired00000000000000000003";
  for (const auto& [id, st] : std::vector<std::pair<std::string, std::string>>{
           {pending, "pending"}, {sent, "sent"}, {expired, "expired"}}) {
    Files(BlobRel(id));
    AddEvent(id, clock_->Now(), BlobRel(id), st);
  }
  // Removed: killed before the insert (one half written), and a row whose
  // column was cleared while the directory stayed.
  const std::string killed = "aa11killed0000000000000000000004";
  const std::string half = "cc33half00000000000000000000005";
  const std::string cleared = "dd44cleared0000000000000000006";
  Files(BlobRel(killed));
  Files(BlobRel(half), true);
  Files(BlobRel(cleared));
  AddEvent(cleared, clock_->Now(), "", "sent");
  // Left alone: shapes the emitter never writes.
  fs::create_directories(fs::path(base_) / "notes");
  fs::create_directories(fs::path(base_) / "ee" / "55" / "ff66mismatch");
  std::ofstream(fs::path(base_) / "ee" / "55" / "ee55file") << "x";

  auto got = RemoveOrphanBlobDirs(base_, Lookup());
  EXPECT_EQ(got.Removed, 3);
  EXPECT_EQ(got.Failed, 0);
  for (const auto& id : {pending, sent, expired}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(fs::exists(fs::path(base_) / BlobRel(id) / "snapshot.jpg"));
  }
  for (const auto& id : {killed, half, cleared}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(fs::exists(fs::path(base_) / BlobRel(id)));
  }
  // Nesting left empty goes too; nesting still in use stays.
  EXPECT_FALSE(fs::exists(fs::path(base_) / "cc"));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "dd"));
  EXPECT_TRUE(fs::exists(fs::path(base_) / "aa" / "11"));
  EXPECT_TRUE(fs::exists(fs::path(base_) / "notes"));
  EXPECT_TRUE(fs::exists(fs::path(base_) / "ee" / "55" / "ff66mismatch"));
  EXPECT_TRUE(fs::exists(fs::path(base_) / "ee" / "55" / "ee55file"));

  // A second pass finds nothing left to do.
  got = RemoveOrphanBlobDirs(base_, Lookup());
  EXPECT_EQ(got.Removed, 0);
}

TEST_F(OrphanSweepTest, KeepsDirectoriesItCannotLookUp) {
  const std::string id = "ab12unknown000000000000000000007";
  Files(BlobRel(id));
  auto got = RemoveOrphanBlobDirs(base_, [](std::string_view) -> Result<std::string> {
    return Fail("events blob dir: database is locked");
  });
  EXPECT_EQ(got.Removed, 0);
  EXPECT_EQ(got.Failed, 1);
  EXPECT_TRUE(fs::exists(fs::path(base_) / BlobRel(id) / "snapshot.jpg"));
}

TEST_F(OrphanSweepTest, MissingBaseIsNoFailure) {
  auto got = RemoveOrphanBlobDirs((dir_.path() / "nowhere").string(), Lookup());
  EXPECT_EQ(got.Removed, 0);
  EXPECT_EQ(got.Failed, 0);
}

}  // namespace
}  // namespace fp::eventupload
