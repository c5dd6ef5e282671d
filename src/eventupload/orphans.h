#pragma once
// Start-up sweep of event blob directories that no row refers to. The
// emitter writes an event's files before it inserts the row, so a process
// killed in between leaves a directory that belongs to no event; nothing
// else would ever remove it, and a camera that keeps the agent crashing
// would fill the disk with them. The sweep runs before anything emits, so
// no directory it sees can still be in the making.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fp::eventupload {

// The blob directory the events row of an id names; empty when there is no
// such row or its column is empty.
using BlobDirLookup = std::function<Result<std::string>(std::string_view event_id)>;

struct OrphanSweep {
  int Removed = 0;  // directories without a row, removed
  int Failed = 0;   // directories that could not be looked up or removed
};

// Walks base/<2>/<2>/<id> (the only shape the emitter writes; anything else
// is left alone) and removes every event directory whose id's row does not
// name it, then the nesting directories left empty. A failed lookup keeps
// the directory: a row may still refer to it.
OrphanSweep RemoveOrphanBlobDirs(const std::string& base, const BlobDirLookup& lookup);

}  // namespace fp::eventupload
