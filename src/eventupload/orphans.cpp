/*
 * Deletes event directories that their database row does not name, then prunes the nesting above
 * them. Each level is listed in full before anything in it is removed, so deletion does not
 * disturb a running iteration.
 */
#include "eventupload/orphans.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace fp::eventupload {

namespace fs = std::filesystem;

namespace {

// The sub-directories of dir (not following symlinks), sorted.
std::vector<fs::path> SubDirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A directory that cannot be opened yields an empty list, so a missing base counts as no
  // failure.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so the second test keeps the sweep from leaving base through
    // one.
    if (it->is_directory(sec) && !it->is_symlink(sec)) out.push_back(it->path());
  }
  return out;
}

bool Empty(const fs::path& dir) {
  std::error_code ec;
  // An error counts as not empty, which keeps the directory.
  return fs::is_empty(dir, ec) && !ec;
}

}  // namespace

OrphanSweep RemoveOrphanBlobDirs(const std::string& base, const BlobDirLookup& lookup) {
  OrphanSweep out;
  for (const auto& first : SubDirs(base)) {
    const std::string a = first.filename().string();
    if (a.size() != 2) continue;
    for (const auto& second : SubDirs(first)) {
      const std::string b = second.filename().string();
      if (b.size() != 2) continue;
      for (const auto& dir : SubDirs(second)) {
        const std::string id = dir.filename().string();
        // The id must repeat its nesting: ee55x belongs under ee/55, ff66x does not.
        if (id.size() < 4 || id.compare(0, 2, a) != 0 || id.compare(2, 2, b) != 0) continue;
        auto named = lookup(id);
        if (!named) {
          ++out.Failed;
          continue;
        }
        if (*named == a + "/" + b + "/" + id) continue;
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) {
          ++out.Failed;
        } else {
          ++out.Removed;
        }
      }
      std::error_code ec;
      if (Empty(second)) fs::remove(second, ec);
    }
    std::error_code ec;
    if (Empty(first)) fs::remove(first, ec);
  }
  return out;
}

}  // namespace fp::eventupload
