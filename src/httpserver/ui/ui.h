#pragma once
// The console's files, compiled into the executable, and the minified copy
// the console server serves. The copy is built once per process by three
// small pattern-based minifiers and only read afterwards.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fp::ui {

// Slash-separated relative path -> bytes.
using FileSet = std::map<std::string, std::string, std::less<>>;

struct File {
  std::string Bytes;
  uint32_t Mode = 0644;
};
using MinifiedSet = std::map<std::string, File, std::less<>>;

// The files as written.
const FileSet& FS();
// The minified set: built at the first call (concurrent first callers wait
// for the one build), the same set afterwards.
const MinifiedSet& MinifiedFS();
// Builds a minified set from any file set (MinifiedFS uses FS()).
MinifiedSet BuildMinifiedFS(const FileSet& files);

// Pure functions that never fail and keep multi-byte characters whole.
std::string MinifyHTML(std::string_view in);
std::string MinifyCSS(std::string_view in);
std::string MinifyJS(std::string_view in);

}  // namespace fp::ui
