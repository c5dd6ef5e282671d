#pragma once
// Asynchronous audit bus: components publish (kind, payload) entries without
// ever blocking; one writer task stores them in batches, each batch in one
// transaction, falling back to one insert per entry when a batch fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "logging/logger.h"

namespace fp::auditbus {

struct Entry {
  std::string Kind;
  std::string Payload;
};

// Stores one entry on its own.
class AuditWriter {
 public:
  virtual ~AuditWriter() = default;
  virtual Status Insert(const Context& ctx, std::string_view kind, std::string_view payload) = 0;
};

// Stores a list in one transaction: either every entry is stored or none.
// A writer may offer this face as well; the bus uses it when present.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  virtual Status InsertBatch(const Context& ctx, std::span<const Entry> entries) = 0;
};

// The usual store: both faces.
class Store : public AuditWriter, public BatchWriter {};

inline constexpr int kDefaultMaxBuffer = 1000;
inline constexpr int kDefaultBatchSize = 50;
inline constexpr Duration kDefaultFlushInterval = std::chrono::milliseconds(200);

struct Options {
  std::shared_ptr<AuditWriter> Writer{};
  // The queue's capacity, the most entries of one batch and the longest
  // wait before a batch is written: each positive.
  int MaxBuffer = kDefaultMaxBuffer;
  int BatchSize = kDefaultBatchSize;
  Duration FlushInterval = kDefaultFlushInterval;
  std::optional<logging::Logger> Logger{};  // the default logger when absent
};

// Refuses a MaxBuffer, BatchSize or FlushInterval of 0 or less.
Status Validate(const Options& o);

class Bus {
 public:
  // Takes the options as given: New checks them first.
  explicit Bus(Options opts);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Queues the entry without waiting. A full queue loses it and counts it
  // in Dropped. Never throws; an empty payload is stored as "{}".
  void Publish(std::string_view kind, std::string_view payload) noexcept;

  // The audit function bound to this bus. It keeps the bus alive.
  static AuditFunc PublishFn(const std::shared_ptr<Bus>& bus);

  // The writer loop (task "audit-bus"). Returns the context's error once
  // the context ends, after storing every entry still queued.
  Status Run(const Context& ctx);

  // Stores every queued entry now, on the calling thread, with a context
  // that is never cancelled. Used when the writer task is not running: a
  // start-up that fails after the bus exists, and the last entries before
  // the database closes. Safe to call while Run runs.
  void Flush();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Published() const { return published_.load(std::memory_order_relaxed); }
  std::size_t Queued() const { return queue_.Size(); }

 private:
  void WriteBatch(const Context& ctx, std::vector<Entry>& batch);
  void DrainAll();

  std::shared_ptr<AuditWriter> writer_;
  BatchWriter* batch_writer_ = nullptr;
  std::size_t batch_size_;
  Duration flush_interval_;
  logging::Logger log_;
  BoundedQueue<Entry> queue_;
  std::mutex write_mu_;  // one consumer writes at a time (Run or Flush)
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> published_{0};
};

// The bus, or the options' error ("auditbus: FlushInterval must be positive").
Result<std::shared_ptr<Bus>> New(Options opts);

// An audit function that inserts each entry at once on the calling thread
// with a context that is never cancelled; insert errors are ignored. For the
// few entries that must not wait for the bus.
AuditFunc DirectFn(std::shared_ptr<AuditWriter> writer);

}  // namespace fp::auditbus
