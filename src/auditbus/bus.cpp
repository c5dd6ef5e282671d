#include "auditbus/bus.h"

#include <chrono>

#include "core/options_check.h"

namespace fp::auditbus {

Status Validate(const Options& o) {
  return FirstFailure({RequirePositive("auditbus", "MaxBuffer", o.MaxBuffer),
                       RequirePositive("auditbus", "BatchSize", o.BatchSize),
                       RequirePositive("auditbus", "FlushInterval", o.FlushInterval)});
}

Result<std::shared_ptr<Bus>> New(Options opts) {
  if (auto st = Validate(opts); !st) return Fail(st.error());
  return std::make_shared<Bus>(std::move(opts));
}

Bus::Bus(Options opts)
    : writer_(std::move(opts.Writer)),
      batch_writer_(dynamic_cast<BatchWriter*>(writer_.get())),
      batch_size_(static_cast<std::size_t>(opts.BatchSize)),
      flush_interval_(opts.FlushInterval),
      log_(opts.Logger ? *opts.Logger : logging::Default()),
      queue_(static_cast<std::size_t>(opts.MaxBuffer)) {}

void Bus::Publish(std::string_view kind, std::string_view payload) noexcept {
  try {
    Entry e{std::string(kind), payload.empty() ? std::string("{}") : std::string(payload)};
    if (queue_.TryPush(std::move(e))) {
      published_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } catch (...) {
    // Out of memory: the entry is lost like one refused by a full queue.
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

AuditFunc Bus::PublishFn(const std::shared_ptr<Bus>& bus) {
  return [bus](std::string_view kind, std::string_view payload) {
    if (bus) bus->Publish(kind, payload);
  };
}

Status Bus::Run(const Context& ctx) {
  std::vector<Entry> batch;
  batch.reserve(batch_size_);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(flush_interval_);
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (!ctx.Done()) {
    auto item = queue_.PopUntil(ctx, next_tick);
    if (item) {
      batch.push_back(std::move(*item));
      if (batch.size() >= batch_size_) WriteBatch(ctx, batch);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      if (!batch.empty()) WriteBatch(ctx, batch);
      // Fixed cadence; ticks missed during a slow write are skipped.
      next_tick += period;
      if (next_tick <= now) next_tick += ((now - next_tick) / period + 1) * period;
    }
  }
  // Entries queued before shutdown still reach the store: the final writes
  // use a context that is never cancelled.
  const Context bg = Context::Background();
  while (true) {
    queue_.DrainTo(batch, batch_size_ - batch.size());
    if (batch.size() < batch_size_) break;  // the queue is empty
    WriteBatch(bg, batch);
  }
  if (!batch.empty()) WriteBatch(bg, batch);
  return ctx.Err();
}

void Bus::Flush() {
  std::vector<Entry> batch;
  batch.reserve(batch_size_);
  const Context bg = Context::Background();
  while (queue_.DrainTo(batch, batch_size_) > 0) WriteBatch(bg, batch);
}

void Bus::WriteBatch(const Context& ctx, std::vector<Entry>& batch) {
  std::lock_guard lk(write_mu_);
  if (writer_ == nullptr) {
    batch.clear();
    return;
  }
  if (batch_writer_ != nullptr) {
    auto st = batch_writer_->InsertBatch(ctx, batch);
    if (st) {
      batch.clear();
      return;
    }
    log_.Warn("audit batch insert failed; falling back to per-row",
              {{"error", st.error()}, {"batch_size", batch.size()}});
  }
  // A batch that failed because shutdown cancelled it must not take its
  // entries with it: the rows then go in with a context that stays live.
  const Context row_ctx = ctx.Done() ? Context::Background() : ctx;
  for (const auto& e : batch) {
    auto st = writer_->Insert(row_ctx, e.Kind, e.Payload);
    if (!st) log_.Warn("audit insert failed", {{"kind", e.Kind}, {"error", st.error()}});
  }
  batch.clear();
}

AuditFunc DirectFn(std::shared_ptr<AuditWriter> writer) {
  return [writer = std::move(writer)](std::string_view kind, std::string_view payload) {
    if (writer == nullptr) return;
    try {
      (void)writer->Insert(Context::Background(), kind, payload.empty() ? std::string_view("{}") : payload);
    } catch (...) {
      // A direct insert never fails its caller.
    }
  };
}

}  // namespace fp::auditbus
