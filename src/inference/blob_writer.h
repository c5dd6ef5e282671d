#pragma once
// The event blob directory: <base>/<id[0:2]>/<id[2:4]>/<id>/ holding
// "snapshot.jpg", "crop-<name>.jpg" per crop and, for faces,
// "face-embedding.json". The files of an event go through one
// EventDirWriter: each written under a temporary name, renamed into place,
// and all of them, with the directories that lead to them, synced together
// before the row that points at them is inserted.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inference/emit_types.h"

namespace fp::inference {

inline constexpr int kDefaultJPEGQuality = 90;
// Pictures smaller than this on either side carry no id stamp.
inline constexpr int kStampMinSide = 80;

// Keeps 0-9, a-z and "_", lower-cases A-Z, drops every other byte; an empty
// result becomes "crop". The result can never leave the event directory.
std::string SanitizeCropName(std::string_view name);

// The relative blob directory of an event id: "3f/a9/3fa9...".
std::string BlobDirFor(std::string_view id);

// The levels of the blob tree ("3f", "3f/a9") whose entry in the level
// above, and the chain above that, a writer of this base has synced during
// this run. Shared by the writers of one base; lock-free (8 KB of bits).
class SyncedLevels {
 public:
  bool Has(std::string_view level) const;
  void Add(std::string_view level);

 private:
  std::array<std::atomic<std::uint64_t>, (256 + 65536) / 64> bits_{};
};

// The files of one new event directory, made durable as one group. Add
// writes a file under its name + ".tmp" (mode 0600 by default); Commit
// renames every file into place, syncs each, then syncs the event
// directory and the level above it, and the levels further up that the
// shared SyncedLevels does not already know as synced. On ext4 the first
// sync carries the whole group in one journal commit, and every further
// sync call costs a cache flush on a busy disk: an event takes two syncs
// fewer than a sync of each file and of its directory after each rename,
// and only its parent above its own directory once the levels are known. When Commit returns, the files, their
// names and the chain of directories are durable: the row that names them
// may be committed. A writer dropped before Commit removes its temporary
// files (the caller removes the directory).
class EventDirWriter {
 public:
  // Creates <base>/<rel> and every missing level (mode 0700).
  // Errors: "mkdir <dir>: ...".
  // Without `synced` every level up to the base is synced at Commit.
  static Result<std::unique_ptr<EventDirWriter>> Open(const std::string& base, const std::string& rel,
                                                      std::shared_ptr<SyncedLevels> synced = nullptr);
  ~EventDirWriter();
  EventDirWriter(const EventDirWriter&) = delete;
  EventDirWriter& operator=(const EventDirWriter&) = delete;

  // Errors: "open <tmp>: ...", "write <tmp>: ...".
  Status Add(std::string_view name, std::string_view data, mode_t mode = 0600);
  // Errors: "rename <file>: ...", "sync <file or dir>: ...", "close <file>: ...".
  Status Commit();
  const std::string& Dir() const { return dir_; }
  // The directories the last Commit synced, deepest first.
  const std::vector<std::string>& SyncedDirs() const { return synced_dirs_; }

 private:
  EventDirWriter() = default;
  struct File {
    std::string tmp;
    std::string final;
    int fd = -1;
    bool renamed = false;
  };
  std::string base_;
  std::string rel_;
  std::string dir_;
  std::shared_ptr<SyncedLevels> synced_;
  std::vector<File> files_;
  std::vector<std::string> synced_dirs_;
};

// "invalid frame" when the width or height is not positive or the bytes are
// fewer than 3 a pixel.
Status CheckPicture(const Picture& p);

// An RGBA picture (alpha 255) from packed BGR; "invalid frame" when the
// width or height is not positive or the bytes are short.
Result<std::vector<std::uint8_t>> ToRGBA(const Picture& p);

// Stamps the id in white on a translucent black box in the bottom right
// corner of an RGBA picture; pictures under 80 pixels on a side stay as
// they are.
void StampEventID(std::vector<std::uint8_t>& rgba, int width, int height, std::string_view id);

// The event picture of a packed BGR frame: a stamped copy encoded at the
// quality. The same bytes as ToRGBA, StampEventID and EncodeJPEG in turn,
// without the four-byte copy. Errors: CheckPicture's, "jpeg: ...".
Result<std::string> EncodeEventPicture(const Picture& p, std::string_view id, int quality);

// JPEG of an RGBA picture.
Result<std::string> EncodeJPEG(const std::vector<std::uint8_t>& rgba, int width, int height, int quality);

// {"dim":n,"embedding":[...]}.
Result<std::string> FaceEmbeddingJSON(const std::vector<float>& embedding);

// Sets the payload's "crops" key to the names (keys sorted). An empty
// payload becomes {"crops":[...]}; a payload that is not a JSON object is
// returned unchanged.
std::string InjectCropsKey(std::string_view payload, const std::vector<std::string>& names);

// A single-precision value as the double whose shortest text is the
// float's shortest text (0.7f is written as 0.7, not 0.699999988).
double F32(float v);

}  // namespace fp::inference
