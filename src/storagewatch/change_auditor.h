#pragma once
// Audits every status change of the disk watch: "storage." + status, with
// "storage.recovered" for a return to "ok".
#include <string>
#include <string_view>

#include "core/audit.h"
#include "core/context.h"
#include "core/error.h"
#include "events/types.h"

namespace fp::storagewatch {

std::string ChangeAuditKind(std::string_view status);

class ChangeAuditor {
 public:
  // Subscribes at once, so a restarted Run keeps the same subscription and
  // nothing published in between is lost.
  ChangeAuditor(events::Bus<events::StorageChanged>& bus, AuditFunc audit);
  Status Run(const Context& ctx);

 private:
  events::Subscription<events::StorageChanged> sub_;
  AuditFunc audit_;
};

}  // namespace fp::storagewatch
