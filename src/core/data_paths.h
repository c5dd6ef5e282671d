#pragma once
// Where the agent keeps things below its data directory.
#include <filesystem>
#include <string>
#include <string_view>

namespace fp {

// <data dir>/blobs/events: one directory per event for its snapshot and
// crops, which capture writes, the console serves and upload and aging read.
inline std::string EventBlobDir(std::string_view data_dir) {
  return (std::filesystem::path(data_dir) / "blobs" / "events").string();
}

}  // namespace fp
