/*
 * Runs the emitter against a real database and a temporary blob directory, then compares the
 * returned event, the row, the files on disk and the audit records. The fixture supplies options
 * that share one manual clock between emitter and repository, so a test moves time by advancing
 * it. A test changes those options before constructing its emitter, which takes its own copy. The
 * failure cases check for leftovers as well as for the error: no row and no event directory.
 */
#include "inference/emitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/files.h"
#include "inference/blob_writer.h"
#include "inference/emit_test_support.h"
#include "testing/audit_recorder.h"

namespace fp::inference {
namespace {

namespace fs = std::filesystem;
using testsupport::Solid;
using ::testing::HasSubstr;

// Width and height of a JPEG file; (-1, -1) when it does not decode.
std::pair<int, int> JpegSize(const std::string& path) {
  // An unreadable file gives the same (-1, -1) as one that is no JPEG, so a missing picture fails
  // the size comparison without a crash.
  auto data = ReadFile(path);
  if (!data) return {-1, -1};
  tjhandle h = tjInitDecompress();
  int w = -1, ht = -1, sub = 0, cs = 0;
  // Parsing the header is enough for the size; no pixels are decompressed. The handle is destroyed
  // before the result is looked at, so both outcomes release it.
  int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data->data()), data->size(), &w, &ht, &sub,
                               &cs);
  tjDestroy(h);
  if (rc != 0) return {-1, -1};
  return {w, ht};
}

// Permission bits alone, without the file type, so files and directories compare directly with
// values such as 0600 and 0700; -1 when the path cannot be examined.
int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Holds the audit recorder and the skip counter outside the emitter, so a test can read them after
// the emitter has worked with them.
class EmitterTest : public testsupport::StoreFixture {
 protected:
  EmitterOpts Opts() {
    EmitterOpts o;
    // The trailing slash exercises the constructor's path clean-up; EventDir builds the same path
    // without it.
    o.BaseDir = dir_.file("blobs/events") + "/";
    o.Events = EventsRepoStore(events_);
    o.Audit = audit_.Func();
    o.Clock = clock_;
    o.DedupSkipped = skipped_;
    // Gives a key to plates alone, taken from the payload's "text". Parsing runs with exceptions
    // off, so malformed text yields a value that is not an object and hence an empty key, which
    // means no de-duplication.
    o.DedupKey = [](std::string_view kind, std::string_view payload) -> std::string {
      if (kind != "plate") return "";
      auto j = nlohmann::json::parse(payload, nullptr, false);
      if (!j.is_object() || !j.contains("text")) return "";
      return j["text"].get<std::string>();
    };
    return o;
  }
  EmitInput Input(std::string kind = "vehicle") {
    EmitInput in;
    in.DeviceID = "cam-1";
    in.Kind = std::move(kind);
    in.CapturedAt = clock_->Now();
    // The members are out of alphabetical order, which lets a test see that the stored payload
    // comes out sorted.
    in.PayloadJSON = R"({"z":1,"a":"x"})";
    in.Snapshot = Solid(160, 120);
    in.PrimaryBBox = {0.1f, 0.2f, 0.3f, 0.4f};
    return in;
  }
  std::string EventDir(const domain::Event& e) { return dir_.file("blobs/events") + "/" + e.BlobDir; }

  fp::testing::AuditRecorder audit_;
  std::shared_ptr<std::atomic<int64_t>> skipped_ = std::make_shared<std::atomic<int64_t>>(0);
};

TEST_F(EmitterTest, WritesBlobDirectoryAndPendingRow) {
  auto opts = Opts();
  std::vector<std::pair<std::string, entitymanager::Rect>> observed;
  opts.DetectionObserver = [&](std::string_view dev, const entitymanager::Rect& r) {
    observed.emplace_back(std::string(dev), r);
  };
  EventEmitter em(opts);
  auto in = Input();
  // Six crops for three files: "Plate" and "plate" share a sanitised name and the first wins, the
  // unnamed one and the "face" without a size are skipped, and "../../etc" is reduced to "etc", so
  // it cannot leave the event's directory.
  in.Crops = {{"vehicle", Solid(120, 90)}, {"Plate", Solid(60, 200)}, {"plate", Solid(90, 90)},
              {"", Solid(10, 10)}, {"../../etc", Solid(100, 100)}, {"face", Picture{}}};
  // 0.25 is exact in binary, so the value read back from the JSON can be compared for equality.
  in.FaceEmbedding.assign(512, 0.25f);
  auto ev = em.Emit(ctx_, in);
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_EQ(ev->ID.size(), 32u);
  // The directory lies two levels deep, named after the first two pairs of ID characters: an ID
  // starting with "ab12" goes under ab/12/.
  EXPECT_EQ(ev->BlobDir, ev->ID.substr(0, 2) + "/" + ev->ID.substr(2, 2) + "/" + ev->ID);

  const std::string dir = EventDir(*ev);
  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(dir)) files.insert(f.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"snapshot.jpg", "crop-vehicle.jpg", "crop-plate.jpg", "crop-etc.jpg",
                                          "face-embedding.json"}));
  EXPECT_EQ(JpegSize(dir + "/snapshot.jpg"), (std::pair{160, 120}));
  // The two candidates differ in size, 60 x 200 and 90 x 90, so the dimensions tell which one was
  // kept.
  EXPECT_EQ(JpegSize(dir + "/crop-plate.jpg"), (std::pair{60, 200}));  // the first of Plate / plate
  EXPECT_EQ(Mode(dir + "/snapshot.jpg"), 0600);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir_.file("blobs/events") + "/" + ev->ID.substr(0, 2)), 0700);

  int64_t jpegBytes = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    // The embedding file is left out of the sum because BlobBytes counts pictures.
    if (f.path().extension() == ".jpg") jpegBytes += static_cast<int64_t>(f.file_size());
  }
  EXPECT_EQ(ev->BlobBytes, jpegBytes);

  auto emb = nlohmann::json::parse(*ReadFile(dir + "/face-embedding.json"));
  EXPECT_EQ(emb["dim"], 512);
  EXPECT_EQ(emb["embedding"].size(), 512u);
  EXPECT_EQ(emb["embedding"][0], 0.25);

  EXPECT_EQ(Text("SELECT status FROM events WHERE id = ?", {ev->ID}), "pending");
  EXPECT_EQ(Text("SELECT blob_dir FROM events WHERE id = ?", {ev->ID}), ev->BlobDir);
  EXPECT_EQ(Int("SELECT blob_bytes FROM events WHERE id = ?", {ev->ID}), jpegBytes);
  // A vehicle has no key here, and the empty key is stored as NULL, which the helper reads as
  // "<null>".
  EXPECT_EQ(Text("SELECT dedup_key FROM events WHERE id = ?", {ev->ID}), "<null>");
  // The crops list keeps the order of the input and names the sanitised crops that were written,
  // without the repeat, the unnamed one or the empty face.
  EXPECT_EQ(Text("SELECT payload_json FROM events WHERE id = ?", {ev->ID}),
            R"({"a":"x","crops":["vehicle","plate","etc"],"z":1})");

  auto collisions = audit_.Payloads("event.crop_name_collision");
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0], "{\"event_id\":\"" + ev->ID + R"(","name":"plate","sanitized":"plate"})");
  EXPECT_EQ(audit_.Payloads("inference.face_embedding_staged"),
            std::vector<std::string>{"{\"event_id\":\"" + ev->ID + "\",\"dim\":512}"});
  EXPECT_EQ(audit_.Payloads("inference.event_emitted"),
            std::vector<std::string>{"{\"device_id\":\"cam-1\",\"kind\":\"vehicle\",\"event_id\":\"" + ev->ID + "\"}"});
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].first, "cam-1");
  // The input keeps the default view, the whole picture, so the box arrives unchanged.
  EXPECT_EQ(observed[0].second, in.PrimaryBBox);
  // No temporary file is left behind.
  for (const auto& f : fs::directory_iterator(dir)) EXPECT_NE(f.path().extension(), ".tmp");
}

// The heat map is told where a stored event's box lies in the whole
// picture, also for an event found in a task's own region.
TEST_F(EmitterTest, DetectionObserverGetsTheBoxInTheWholePicture) {
  auto opts = Opts();
  std::vector<entitymanager::Rect> observed;
  opts.DetectionObserver = [&](std::string_view, const entitymanager::Rect& r) { observed.push_back(r); };
  EventEmitter em(opts);
  EmitInput in = Input();
  // The view is the right half of the width and the top half of the height. The box {0.1, 0.2,
  // 0.3, 0.4} is scaled by 0.5 and shifted by 0.5 in X: X = 0.5 + 0.1 * 0.5 = 0.55, Y = 0.2 * 0.5
  // = 0.1, W = 0.15, H = 0.2.
  in.View = {0.5f, 0, 0.5f, 0.5f};
  auto ev = em.Emit(ctx_, in);
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_FLOAT_EQ(observed[0].X, 0.55f);
  EXPECT_FLOAT_EQ(observed[0].Y, 0.1f);
  EXPECT_FLOAT_EQ(observed[0].W, 0.15f);
  EXPECT_FLOAT_EQ(observed[0].H, 0.2f);
}

TEST_F(EmitterTest, RefusesWhileDiskDegraded) {
  auto opts = Opts();
  bool allowed = false;
  // Captured by reference, so the flag can be flipped later under the same emitter: the gate is
  // asked again on every Emit and a refusal does not stick.
  opts.BlobWritesAllowed = [&] { return allowed; };
  EventEmitter em(opts);
  auto ev = em.Emit(ctx_, Input());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrDiskDegraded()));
  EXPECT_EQ(ev.error().Text(), "event emitter: disk degraded; refusing new blob");
  // Not even the base directory exists, which shows that the refusal comes before any file work.
  EXPECT_FALSE(fs::exists(dir_.file("blobs/events")));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(audit_.Payloads("event.dropped_disk_full"),
            std::vector<std::string>{R"({"device_id":"cam-1","kind":"vehicle"})"});
  allowed = true;
  EXPECT_TRUE(em.Emit(ctx_, Input()));
}

// The times are 0 s for the first event, 30 s for the repeat and the two events with another
// camera or key, and 61 s for the last. With the 60 s window the repeat is skipped, while at 61 s
// the first event is too old to count. The skipped repeat left no row, so it does not prolong the
// window. That makes four rows and one skip.
TEST_F(EmitterTest, SkipsRecentDuplicatesPerCameraKindAndKey) {
  EventEmitter em(Opts());
  auto plate = [&](std::string dev, std::string text) {
    auto in = Input("plate");
    in.DeviceID = std::move(dev);
    in.CapturedAt = clock_->Now();
    in.PayloadJSON = R"({"text":")" + text + R"("})";
    return em.Emit(ctx_, in);
  };
  auto first = plate("cam-1", "ABC1D23");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Text("SELECT dedup_key FROM events WHERE id = ?", {first->ID}), "ABC1D23");

  clock_->Advance(std::chrono::seconds(30));
  auto dup = plate("cam-1", "ABC1D23");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->ID.empty());
  EXPECT_EQ(skipped_->load(), 1);
  EXPECT_EQ(audit_.Payloads("event.dedup_skipped"),
            std::vector<std::string>{R"({"device_id":"cam-1","kind":"plate","dedup_key":"ABC1D23"})"});

  // Another camera or another key is a new event.
  EXPECT_FALSE(plate("cam-2", "ABC1D23")->ID.empty());
  EXPECT_FALSE(plate("cam-1", "XYZ9K88")->ID.empty());
  // Past the window the same key is new again.
  clock_->Advance(std::chrono::seconds(31));
  EXPECT_FALSE(plate("cam-1", "ABC1D23")->ID.empty());
  EXPECT_EQ(skipped_->load(), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 4);
  // A skipped event writes nothing: one directory per stored row.
  int dirs = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir_.file("blobs/events"))) {
    // Event directories are told from the levels above them by their 32-character name.
    if (f.is_directory() && f.path().filename().string().size() == 32) ++dirs;
  }
  EXPECT_EQ(dirs, 4);
}

// Covers both ways a picture can stop an event once the directory is open: a snapshot without
// pixels, and a crop that states a size but has none. Both must leave neither a row nor an event
// directory.
TEST_F(EmitterTest, EmptySnapshotFailsAfterMkdirWithoutRow) {
  EventEmitter em(Opts());
  auto in = Input();
  in.Snapshot = Picture{};
  auto ev = em.Emit(ctx_, in);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "snapshot decode: invalid frame");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
  auto eventDirs = [&] {
    int n = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir_.file("blobs/events"))) {
      n += f.path().filename().string().size() == 32;
    }
    return n;
  };
  // The directory was made, and taken away again with the failure.
  EXPECT_TRUE(fs::exists(dir_.file("blobs/events")));
  EXPECT_EQ(eventDirs(), 0);

  in.Snapshot = Solid(100, 100);
  // The size of 50 x 50 gets past the test that skips empty crops, so the null pixels are caught
  // when the picture is added. By then the snapshot is already in the directory, and the removal
  // has to cover it.
  in.Crops = {{"vehicle", Picture{50, 50, nullptr}}};
  ev = em.Emit(ctx_, in);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "crop vehicle decode: invalid frame");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(eventDirs(), 0);
}

TEST_F(EmitterTest, FailedInsertRemovesDirectoryAndFailedDedupCheckDoesNotBlock) {
  EventEmitter em(Opts());
  // Without the table both the repeat lookup and the insert fail. The plate kind matters: it has a
  // key, so the lookup is really made, its failure is audited, and Emit still goes on to the
  // insert.
  ASSERT_TRUE(db().Exec(ctx_, "DROP TABLE events", {}));
  auto in = Input("plate");
  in.PayloadJSON = R"({"text":"ABC1D23"})";
  auto ev = em.Emit(ctx_, in);
  ASSERT_FALSE(ev);
  EXPECT_THAT(ev.error().Text(), HasSubstr("event insert: "));
  auto checks = audit_.Payloads("event.dedup_check_failed");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_THAT(checks[0], HasSubstr(R"({"device_id":"cam-1","kind":"plate","error":")"));
  // The parent levels may stay; the event's own directory is gone.
  for (const auto& f : fs::recursive_directory_iterator(dir_.file("blobs/events"))) {
    EXPECT_NE(f.path().filename().string().size(), 32u) << f.path();
  }
  EXPECT_TRUE(audit_.Payloads("inference.event_emitted").empty());
}

// The store as the emitter reaches it, looking at the event directory at
// the moment the row is inserted: every file the row names is complete
// under its final name by then, and no temporary file is left.
class InsertWitness final : public EmitterEventStore {
 public:
  // The base is passed separately because the store sees just the relative directory in the event.
  InsertWitness(std::shared_ptr<EmitterEventStore> inner, std::string base) : inner_(std::move(inner)), base_(std::move(base)) {}
  Result<bool> HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                              std::string_view key, Duration window) override {
    return inner_->HasRecentDedup(ctx, device_id, kind, key, window);
  }
  Status Insert(const Context& ctx, const domain::Event& e) override {
    const std::string dir = base_ + "/" + e.BlobDir;
    int64_t bytes = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
      const std::string name = f.path().filename().string();
      seen.insert(name);
      // Files that are not pictures are recorded in seen but neither measured nor parsed.
      if (f.path().extension() != ".jpg") continue;
      bytes += static_cast<int64_t>(f.file_size());
      if (JpegSize(f.path().string()).first <= 0) broken.insert(name);
    }
    bytesMatch = bytes == e.BlobBytes;
    // The row is still inserted through the real store, so the test can read it back afterwards.
    return inner_->Insert(ctx, e);
  }
  // Filled during Insert and read after Emit has returned, without a lock, so one witness serves
  // one emitting thread.
  std::set<std::string> seen, broken;
  bool bytesMatch = false;

 private:
  std::shared_ptr<EmitterEventStore> inner_;
  std::string base_;
};

TEST_F(EmitterTest, EveryFileIsInPlaceBeforeTheRowIsInserted) {
  auto opts = Opts();
  // The original store is handed to the witness before opts.Events is replaced, so calls pass
  // through the witness to the repository.
  auto witness = std::make_shared<InsertWitness>(opts.Events, dir_.file("blobs/events"));
  opts.Events = witness;
  EventEmitter em(opts);
  auto in = Input();
  in.Snapshot = Solid(640, 360);
  in.Crops = {{"vehicle", Solid(200, 120)}, {"plate", Solid(90, 30)}};
  in.FaceEmbedding.assign(8, 0.5f);
  auto ev = em.Emit(ctx_, in);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(witness->seen,
            (std::set<std::string>{"snapshot.jpg", "crop-vehicle.jpg", "crop-plate.jpg", "face-embedding.json"}));
  EXPECT_TRUE(witness->broken.empty());
  EXPECT_TRUE(witness->bytesMatch);
  EXPECT_EQ(Text("SELECT status FROM events WHERE id = ?", {ev->ID}), "pending");
}

TEST_F(EmitterTest, ConcurrentEmitsStoreEveryEvent) {
  EventEmitter em(Opts());
  constexpr int kThreads = 4, kEach = 5;
  // The threads count failures in an atomic and leave the checking to the main thread.
  std::atomic<int> failures{0};
  {
    // The inner scope ends the vector, and destroying a jthread joins it, so the counts below are
    // read after all 20 emits are done.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto in = Input();
          in.Snapshot = Solid(32, 32);
          if (!em.Emit(ctx_, in)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Counting distinct IDs also shows that no two threads were given the same one.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT id) FROM events"), kThreads * kEach);
}

}  // namespace
}  // namespace fp::inference
