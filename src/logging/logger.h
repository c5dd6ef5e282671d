#pragma once
// Structured logger: one record per line on standard error, as JSON or as
// key=value text. Components log through a sub-logger carrying `component`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace fp::logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, float v) : key(std::move(k)), value(static_cast<double>(v)) {}
  template <typename R, typename P>
  Attr(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string k, const fp::Error& e) : key(std::move(k)), value(e.Text()) {}
};

// Where records go. Write receives one whole line with its line feed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error (or any descriptor), one write(2) per record.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;
};

// Keeps every line; tests read and wait on it.
class CaptureWriter final : public Writer {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Waits (bounded, real time) until some line contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of lines containing needle.
  int Count(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

enum class Format { JSON, Text };

class Logger {
 public:
  // A logger that writes JSON at info to standard error.
  Logger();
  Logger(Level level, Format format, std::shared_ptr<Writer> out);

  // A sub-logger whose records carry these attributes first.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;
  Logger Component(std::string_view name) const { return With({Attr("component", std::string(name))}); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
  bool Enabled(Level level) const { return level >= level_; }

 private:
  void Emit(Level level, std::string_view msg, const Attr* a, std::size_t n) const;
  Level level_ = Level::Info;
  Format format_ = Format::JSON;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// Builds the logger from the level and format names ("debug"|"info"|"warn"|
// "error", "json"|"text"); out defaults to standard error.
Result<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Writer> out = nullptr);

// The process-wide default logger (plain text at info on standard error
// until start-up installs the configured one).
Logger Default();
void SetDefault(Logger l);

// Resolves an optional logger collaborator.
inline Logger OrDefault(const Logger* l) { return l ? *l : Default(); }

}  // namespace fp::logging
