/*
 * Builds the audit payloads and the nil-database error that do not depend on the row type, so the
 * writer template can share one definition of each.
 */
#include "storage/batchwriter/batchwriter.h"

#include "core/strings.h"

namespace fp::batchwriter {

std::string DroppedPayload(std::string_view name, uint64_t queued) {
  return JsonObject().Str("writer", name).Int("queued", queued).Text();
}

std::string FallbackPayload(std::string_view name, std::string_view reason, std::size_t batch_size) {
  return JsonObject().Str("writer", name).Str("reason", reason).Int("batch_size", batch_size).Text();
}

FP_DEFINE_SENTINEL(ErrNilDB, "batchwriter: nil db")

}  // namespace fp::batchwriter
