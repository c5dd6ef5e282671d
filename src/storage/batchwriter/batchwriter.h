#pragma once
// A generic bounded batch writer: producers on any thread hand it rows
// without ever blocking, and one writer task stores them in transactions of
// up to BatchSize rows, at least every FlushInterval. A transaction that
// fails is rolled back and its rows are retried one by one through the
// fallback insert; a row that still fails is logged and lost. A full queue
// drops the offered row and audits the drop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/audit.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "storage/db.h"

namespace fp::batchwriter {

inline constexpr int kDefaultBufferSize = 1024;
inline constexpr int kDefaultBatchSize = 100;
inline constexpr Duration kDefaultFlushInterval = std::chrono::milliseconds(200);
inline constexpr std::string_view kDefaultName = "unnamed";

// Writes one row inside the given transaction; neither commits nor rolls
// back.
template <typename T>
using TxInserter = std::function<Status(storage::Tx& tx, const T& row)>;

// Writes one row on its own (its own statement or transaction).
template <typename T>
using FallbackInsert = std::function<Status(const Context& ctx, const T& row)>;

template <typename T>
struct Options {
  std::string Name{};                       // "unnamed" when empty
  storage::DB DB{};                         // the shared handle
  TxInserter<T> Insert{};
  FallbackInsert<T> Fallback{};             // may be empty: the rows of a failed batch are then lost
  int BufferSize = 0;                       // queue bound; 1,024 when <= 0
  int BatchSize = 0;                        // rows per transaction; 100 when <= 0
  Duration FlushInterval{};                 // longest wait of a partial batch; 200 ms when <= 0
  AuditFunc Audit{};                        // may be empty
  std::optional<logging::Logger> Logger{};  // the default logger when absent
  std::shared_ptr<::fp::Clock> Clock{};     // drives the flush ticker; the system clock when absent
};

// {"writer":"<name>","queued":<n>}
std::string DroppedPayload(std::string_view name, uint64_t queued);
// {"writer":"<name>","reason":"<error text>","batch_size":<n>}
std::string FallbackPayload(std::string_view name, std::string_view reason, std::size_t batch_size);

// "batchwriter: nil db": flushing without a database handle.
const Error& ErrNilDB();

template <typename T>
class BatchWriter {
 public:
  explicit BatchWriter(Options<T> opts)
      : name_(opts.Name.empty() ? std::string(kDefaultName) : std::move(opts.Name)),
        db_(std::move(opts.DB)),
        insert_(std::move(opts.Insert)),
        fallback_(std::move(opts.Fallback)),
        buffer_size_(opts.BufferSize > 0 ? static_cast<std::size_t>(opts.BufferSize) : kDefaultBufferSize),
        batch_size_(opts.BatchSize > 0 ? static_cast<std::size_t>(opts.BatchSize) : kDefaultBatchSize),
        flush_interval_(opts.FlushInterval > Duration::zero() ? opts.FlushInterval : kDefaultFlushInterval),
        audit_(std::move(opts.Audit)),
        log_(opts.Logger ? *opts.Logger : logging::Default()),
        clock_(OrSystem(std::move(opts.Clock))) {}

  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Offers one row without waiting. True when queued; false when the queue
  // is full, in which case the row is lost and "batchwriter.dropped" is
  // audited.
  bool Submit(T row) {
    uint64_t queued = 0;
    bool accepted = false;
    {
      std::lock_guard lk(mu_);
      if (q_.size() < buffer_size_) {
        q_.push_back(std::move(row));
        accepted = true;
        queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
      } else {
        queued = queued_.load(std::memory_order_relaxed);
      }
    }
    if (accepted) {
      cv_.notify_one();
      return true;
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (audit_) audit_("batchwriter.dropped", DroppedPayload(name_, queued));
    return false;
  }

  // The writer loop. Runs until the context ends, then stores every row
  // still queued (with a context that is never cancelled) and returns the
  // context's error.
  Status Run(const Context& ctx) {
    std::vector<T> batch;  // reused from flush to flush
    batch.reserve(batch_size_);

    // The ticker runs freely on its own thread (a flush of a full batch does
    // not restart it) and only raises a flag; the loop below consumes it.
    auto [tick_ctx, stop_ticker] = ctx.WithCancel();
    {
      std::lock_guard lk(mu_);
      tick_pending_ = false;
    }
    std::jthread ticker([this, tctx = tick_ctx] {
      Ticker t(clock_, flush_interval_);
      while (t.Wait(tctx)) {
        {
          std::lock_guard lk(mu_);
          tick_pending_ = true;
        }
        cv_.notify_all();
      }
    });
    struct StopTicker {
      CancelFunc& cancel;
      std::jthread& thread;
      ~StopTicker() {
        cancel();
        if (thread.joinable()) thread.join();
      }
    } stop_guard{stop_ticker, ticker};

    while (true) {
      bool tick = false;
      {
        std::unique_lock lk(mu_);
        ctx.Wait(cv_, lk, [&] { return !q_.empty() || tick_pending_; });
        if (ctx.Done()) break;
        while (!q_.empty() && batch.size() < batch_size_) {
          batch.push_back(std::move(q_.front()));
          q_.pop_front();
        }
        // A tick that arrives together with a full batch stays pending for
        // the next round, so the rest is still written on time.
        if (batch.size() < batch_size_) {
          tick = tick_pending_;
          tick_pending_ = false;
        }
      }
      if (batch.size() >= batch_size_ || (tick && !batch.empty())) {
        Flush(ctx, batch);
        batch.clear();
      }
    }

    // Drain: rows queued before shutdown still reach the database.
    const Context bg = Context::Background();
    while (true) {
      {
        std::lock_guard lk(mu_);
        while (!q_.empty() && batch.size() < batch_size_) {
          batch.push_back(std::move(q_.front()));
          q_.pop_front();
        }
      }
      if (batch.size() < batch_size_) break;  // the queue is empty
      Flush(bg, batch);
      batch.clear();
    }
    Flush(bg, batch);
    return ctx.Err();
  }

  const std::string& Name() const { return name_; }
  std::size_t BufferSize() const { return buffer_size_; }
  std::size_t BatchSize() const { return batch_size_; }
  Duration FlushInterval() const { return flush_interval_; }

  // Rows accepted by Submit since start.
  uint64_t Queued() const { return queued_.load(std::memory_order_relaxed); }
  // Rows refused by Submit on a full queue.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Rows stored, by a batch transaction or by the fallback.
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }
  // Accepted rows that could not be stored.
  uint64_t Lost() const { return lost_.load(std::memory_order_relaxed); }
  // Batch transactions committed.
  uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }
  // Rows waiting in the queue now.
  std::size_t Pending() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  Status WriteBatch(const Context& ctx, const std::vector<T>& batch) {
    if (!db_.Valid()) return Fail(ErrNilDB());
    if (!insert_) return Fail("batchwriter: nil insert");
    auto tx = db_.Begin(ctx);
    if (!tx) return Fail(tx.error());
    for (const auto& row : batch) {
      if (auto st = insert_(*tx, row); !st) {
        (void)tx->Rollback();
        return st;
      }
    }
    return tx->Commit();
  }

  void Flush(const Context& ctx, const std::vector<T>& batch) {
    if (batch.empty()) return;
    auto st = WriteBatch(ctx, batch);
    if (st) {
      written_.fetch_add(batch.size(), std::memory_order_relaxed);
      commits_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    log_.Warn("batchwriter transaction failed; falling back to per-row",
              {{"writer", name_}, {"batch_size", batch.size()}, {"error", st.error()}});
    if (audit_) audit_("batchwriter.fallback", FallbackPayload(name_, st.error().Text(), batch.size()));
    if (!fallback_) {
      lost_.fetch_add(batch.size(), std::memory_order_relaxed);
      return;
    }
    // A batch that failed because shutdown ended its context must not lose
    // its rows: they then go in with a context that stays live.
    const Context row_ctx = ctx.Done() ? Context::Background() : ctx;
    for (const auto& row : batch) {
      if (auto rs = fallback_(row_ctx, row); !rs) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        log_.Warn("batchwriter fallback insert failed", {{"writer", name_}, {"error", rs.error()}});
      } else {
        written_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  const std::string name_;
  storage::DB db_;
  const TxInserter<T> insert_;
  const FallbackInsert<T> fallback_;
  const std::size_t buffer_size_;
  const std::size_t batch_size_;
  const Duration flush_interval_;
  const AuditFunc audit_;
  const logging::Logger log_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;  // the queue's lock: guards q_ and tick_pending_
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool tick_pending_ = false;

  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> commits_{0};
};

// Applies the defaults and creates the queue; starts nothing.
template <typename T>
std::shared_ptr<BatchWriter<T>> New(Options<T> opts) {
  return std::make_shared<BatchWriter<T>>(std::move(opts));
}

}  // namespace fp::batchwriter
