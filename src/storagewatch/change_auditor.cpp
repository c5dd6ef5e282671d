/*
 * Turns storage status events into audit entries with an empty JSON object as payload. Run drains
 * the subscription made by the constructor until Receive yields nothing, then returns the
 * context's error.
 */
#include "storagewatch/change_auditor.h"

#include <utility>

namespace fp::storagewatch {

std::string ChangeAuditKind(std::string_view status) {
  if (status == "ok") return "storage.recovered";
  return "storage." + std::string(status);
}

ChangeAuditor::ChangeAuditor(events::Bus<events::StorageChanged>& bus, AuditFunc audit)
    : sub_(bus.Subscribe()), audit_(std::move(audit)) {}

Status ChangeAuditor::Run(const Context& ctx) {
  while (auto ev = sub_.Receive(ctx)) Audit(audit_, ChangeAuditKind(ev->Status), "{}");
  return ctx.Err();
}

}  // namespace fp::storagewatch
