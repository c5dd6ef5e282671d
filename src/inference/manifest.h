#pragma once
// The models directory's "MANIFEST.json": one entry per model file with its
// SHA-256 digest and the per-model settings the detectors read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace fp::inference {

// The side of a detector's square input where the manifest gives none.
inline constexpr int64_t kDefaultImgSz = 640;
// The largest square input side a manifest may name.
inline constexpr int64_t kMaxImgSz = 4096;

// The most a manifest file may hold: real ones are a few kilobytes (class
// lists included), and the whole file is read and parsed at every start.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The most a model file may hold: a model in one file cannot pass 2 GiB
// (the limit of the format's encoding), and every byte is read to verify it.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{2} << 30;

// The digest value that means "not verified".
inline constexpr std::string_view kUnverifiedDigest = "REPLACE_AT_BUILD_TIME";

struct ManifestModel {
  std::string Path;     // relative to the models directory
  std::string Version;
  std::string SHA256;   // lower-case hex, or kUnverifiedDigest
  std::string InputName;
  std::string OutputName;
  std::map<std::string, std::string> Outputs;  // logical name -> tensor name
  int64_t ImgSz = kDefaultImgSz;               // positive: 0 or less in the file reads as the default
  std::vector<std::string> ClassNames;
  std::map<std::string, std::vector<int64_t>> KindClassMap;  // task kind -> class indices
  std::string CharsetFile;
  bool Optional = false;
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::map<std::string, ManifestModel> Models;

  // Checks every entry's file against its digest; the first failure is
  // returned ("manifest <name>: ..."). An entry's file must be a regular
  // file of at most kMaxModelFileBytes inside the models directory
  // (OpenRegularFileWithin: no absolute path, no "..", no symlink out, and
  // the file digested is the one opened and checked), whatever its digest
  // says.
  Status Verify(const std::string& modelsDir) const;
};

// Reads and parses a manifest: "manifest read: ..." or "manifest parse: ...".
// Only a regular file of at most kMaxManifestBytes is read.
Result<Manifest> LoadManifest(const std::string& path);
// Parses manifest JSON text ("manifest parse: ..." prefix not included).
Result<Manifest> ParseManifest(const std::string& text);

// An entry's file path: the models directory joined with the entry's path.
std::string ModelFilePath(const std::string& modelsDir, const std::string& rel);

}  // namespace fp::inference
