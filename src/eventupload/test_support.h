#pragma once
// Shared pieces of the upload tests: the repositories' migrated store in a
// temporary directory, the events repository on a manual clock, and the blob
// base directory, with helpers to lay out an event's blob directory and read
// a column of the events table back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/data_paths.h"
#include "domain/records.h"
#include "inference/blob_writer.h"
#include "storage/repositories/events.h"
#include "storage/repositories/test_util.h"

namespace fp::eventupload::testsupport {

// 2025-03-01 12:00:05 UTC
inline const SysTime kT0 = SysTime{} + std::chrono::seconds(1740830405);

class EventStoreTest : public repositories::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    clock_ = std::make_shared<ManualClock>(kT0);
    repo_ = std::make_shared<repositories::EventsRepo>(store_->DB(), clock_);
    base_ = EventBlobDir(dir_.path().string());
    std::filesystem::create_directories(base_);
  }

  // The blob directory of an event, relative to the base directory: the
  // first two characters of the id, the next two, the id.
  static std::string BlobRel(const std::string& id) { return inference::BlobDirFor(id); }
  // Creates that directory and returns its relative path.
  std::string MakeBlobDir(const std::string& id) {
    std::string rel = BlobRel(id);
    std::filesystem::create_directories(std::filesystem::path(base_) / rel);
    return rel;
  }
  bool BlobExists(const std::string& rel) { return std::filesystem::exists(std::filesystem::path(base_) / rel); }

  // Stores a vehicle event of cam-1 with an empty payload.
  void AddEvent(const std::string& id, SysTime captured, const std::string& blob = "",
                const std::string& status = domain::kEventPending) {
    domain::Event e;
    e.ID = id;
    e.DeviceID = "cam-1";
    e.CapturedAt = captured;
    e.Kind = "vehicle";
    e.PayloadJSON = "{}";
    e.BlobDir = blob;
    e.Status = status;
    ASSERT_TRUE(repo_->Insert(Context::Background(), e));
  }

  // One column of an event as text: "<null>" for NULL, "<none>" when there
  // is no such event.
  std::string Col(const std::string& col, const std::string& id) {
    return Text("SELECT " + col + " FROM events WHERE id = ?", {id});
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<repositories::EventsRepo> repo_;
  std::string base_;
};

}  // namespace fp::eventupload::testsupport
