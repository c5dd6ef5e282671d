/*
 * Turns one input into a blob directory plus a queue row, in an order that keeps the two
 * consistent. Emit first runs the checks that touch no files, the disk gate and the repeat lookup,
 * then opens the directory, adds the snapshot, crops and optional embedding, commits them and
 * inserts the row last. A failure between opening the directory and inserting the row goes through
 * one discard step, so the directory does not outlive its event. The observer and the closing
 * audit record come after the insert and therefore speak of stored events.
 */
#include "inference/emitter.h"
#include "inference/detection_cache.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "core/strings.h"
#include "inference/blob_writer.h"
#include "storage/repositories/events.h"

namespace fp::inference {

namespace {

class RepoStore final : public EmitterEventStore {
 public:
  explicit RepoStore(std::shared_ptr<repositories::EventsRepo> repo) : repo_(std::move(repo)) {}
  Result<bool> HasRecentDedup(const Context& ctx, std::string_view device_id, std::string_view kind,
                              std::string_view key, Duration window) override {
    return repo_->HasRecentDedup(ctx, device_id, kind, key, window);
  }
  Status Insert(const Context& ctx, const domain::Event& e) override { return repo_->Insert(ctx, e); }

 private:
  std::shared_ptr<repositories::EventsRepo> repo_;
};

// One picture of the event: stamped, encoded and added to the directory;
// the number of bytes written.
Result<int64_t> AddPicture(EventDirWriter& files, const std::string& name, const Picture& pic, std::string_view id,
                           int quality, const std::string& decodeCtx, const std::string& encodeCtx) {
  // Checked apart from the encoding so that a picture without pixels is reported under decodeCtx,
  // as in "snapshot decode: invalid frame", and not as an encoder failure.
  if (auto st = CheckPicture(pic); !st) return FailWrap(decodeCtx, st.error());
  auto jpg = EncodeEventPicture(pic, id, quality);
  if (!jpg) return FailWrap(encodeCtx, jpg.error());
  if (auto st = files.Add(name, *jpg, 0600); !st) return std::unexpected(st.error());
  return static_cast<int64_t>(jpg->size());
}

}  // namespace

std::shared_ptr<EmitterEventStore> EventsRepoStore(std::shared_ptr<repositories::EventsRepo> repo) {
  return std::make_shared<RepoStore>(std::move(repo));
}

// A shared sentinel: callers recognise the refusal with Is(), not by comparing its text.
FP_DEFINE_SENTINEL(ErrDiskDegraded, "event emitter: disk degraded; refusing new blob")

EventEmitter::EventEmitter(EmitterOpts opts)
    : opts_(std::move(opts)), clock_(OrSystem(opts_.Clock)), synced_(std::make_shared<SyncedLevels>()) {
  if (!opts_.BaseDir.empty()) {
    // lexically_normal keeps a trailing slash, so the loop strips it: "/data/blobs/events/"
    // becomes "/data/blobs/events". The size test leaves a bare "/" alone. Emit joins paths with
    // its own "/".
    std::string clean = std::filesystem::path(opts_.BaseDir).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    opts_.BaseDir = clean;
  }
}

void EventEmitter::Audit(std::string_view kind, const std::string& payload) const {
  fp::Audit(opts_.Audit, kind, payload);
}

Result<domain::Event> EventEmitter::Emit(const Context& ctx, const EmitInput& in) const {
  // Builds a fresh object on each call, so the audit records below can append their own members to
  // the same first two.
  auto deviceKind = [&in] { return JsonObject().Str("device_id", in.DeviceID).Str("kind", in.Kind); };
  if (opts_.BlobWritesAllowed && !opts_.BlobWritesAllowed()) {
    Audit("event.dropped_disk_full", deviceKind().Text());
    return std::unexpected(ErrDiskDegraded());
  }
  if (!opts_.Events) return Fail("event emitter: no event store");

  const std::string id = NewID();
  // An empty key, from an absent function or from the function itself, skips the lookup
  // altogether.
  const std::string key = opts_.DedupKey ? opts_.DedupKey(in.Kind, in.PayloadJSON) : std::string();
  if (!key.empty()) {
    auto recent = opts_.Events->HasRecentDedup(ctx, in.DeviceID, in.Kind, key, opts_.DedupWindow);
    // A failed lookup is audited and the event goes on: a possible repeat is preferred to a lost
    // event.
    if (!recent) {
      Audit("event.dedup_check_failed", deviceKind().Str("error", recent.error().Text()).Text());
    } else if (*recent) {
      if (opts_.DedupSkipped) opts_.DedupSkipped->fetch_add(1, std::memory_order_relaxed);
      Audit("event.dedup_skipped",
            deviceKind().Str("dedup_key", key).Text());
      return domain::Event{};
    }
  }

  // The crops that will be written: first occurrence of each sanitised name.
  std::vector<std::string> names;
  {
    // The payload has to list the crops before they are written, so the names are worked out
    // ahead. The skip test and the first-wins rule must stay the same as in the writing loop
    // below, or the list and the files would disagree.
    std::set<std::string> seen;
    for (const auto& c : in.Crops) {
      if (c.Name.empty() || c.Image.Width == 0 || c.Image.Height == 0) continue;
      std::string s = SanitizeCropName(c.Name);
      if (seen.insert(s).second) names.push_back(std::move(s));
    }
  }
  const std::string payload = InjectCropsKey(in.PayloadJSON, names);

  // The row stores the relative path; the absolute one serves the removal in discard.
  const std::string rel = BlobDirFor(id);
  const std::string dir = opts_.BaseDir + "/" + rel;
  auto files = EventDirWriter::Open(opts_.BaseDir, rel, synced_);
  if (!files) return FailWrap("event mkdir", files.error());
  // A directory without a row belongs to no event and nothing would ever
  // remove it: every failure from here on takes it away again.
  auto discard = [&dir, &files](Error err) -> Result<domain::Event> {
    // The writer is let go before its directory is removed. A failing removal is swallowed through
    // ec, so the caller gets the error that started it.
    files->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::unexpected(std::move(err));
  };

  const int quality = in.JPEGQuality > 0 ? in.JPEGQuality : kDefaultJPEGQuality;
  int64_t bytes = 0;
  auto snap = AddPicture(**files, "snapshot.jpg", in.Snapshot, id, quality, "snapshot decode", "encode snapshot");
  if (!snap) return discard(snap.error());
  bytes += *snap;

  std::set<std::string> written;
  for (const auto& c : in.Crops) {
    if (c.Name.empty() || c.Image.Width == 0 || c.Image.Height == 0) continue;
    std::string s = SanitizeCropName(c.Name);
    // The first crop of a sanitised name wins: "Plate" followed by "plate" keeps the picture of
    // "Plate" and audits the second.
    if (written.contains(s)) {
      Audit("event.crop_name_collision", JsonObject().Str("event_id", id).Str("name", c.Name).Str("sanitized", s).Text());
      continue;
    }
    written.insert(s);
    auto n = AddPicture(**files, "crop-" + s + ".jpg", c.Image, id, quality, "crop " + c.Name + " decode",
                        "encode crop " + c.Name);
    if (!n) return discard(n.error());
    bytes += *n;
  }

  bool embedding = false;
  if (!in.FaceEmbedding.empty()) {
    auto js = FaceEmbeddingJSON(in.FaceEmbedding);
    // The embedding is optional: failing to build or add it leaves the flag false and is not
    // returned as an error. Its size is not added to bytes, which counts pictures.
    embedding = js && (*files)->Add("face-embedding.json", *js, 0600);
  }

  // Files, names and directories durable before the row that names them.
  if (auto st = (*files)->Commit(); !st) return discard(st.error());
  files->reset();
  if (embedding) {
    Audit("inference.face_embedding_staged",
          JsonObject().Str("event_id", id).Int("dim", in.FaceEmbedding.size()).Text());
  }

  domain::Event ev;
  ev.ID = id;
  ev.DeviceID = in.DeviceID;
  ev.CapturedAt = in.CapturedAt;
  ev.Kind = in.Kind;
  ev.PayloadJSON = payload;
  ev.BlobDir = rel;
  ev.BlobBytes = bytes;
  ev.Status = domain::kEventPending;
  ev.CreatedAt = clock_->Now();
  ev.DedupKey = key;
  // The files are already committed here, so a refused row has to take the finished directory away
  // too.
  if (auto st = opts_.Events->Insert(ctx, ev); !st) return discard(Wrap("event insert", st.error()));

  // A box without area, such as the default of an input that set none, is not reported.
  if (opts_.DetectionObserver && in.PrimaryBBox.W > 0 && in.PrimaryBBox.H > 0) {
    opts_.DetectionObserver(in.DeviceID, ViewToPicture(in.View, in.PrimaryBBox));
  }
  Audit("inference.event_emitted",
        deviceKind().Str("event_id", id).Text());
  return ev;
}

}  // namespace fp::inference
