/*
 * Names the directory after a new ID, so that tests running side by side do not share one, and
 * forbids copies, since the first copy destroyed would delete the directory under the others.
 */
#pragma once
// A temporary directory removed when the object goes away.
#include <filesystem>
#include <string>

#include "core/strings.h"

namespace fp::testing {

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("fp-test-" + fp::NewID().substr(0, 16))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code form does not throw when removal fails; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace fp::testing
