/*
 * Runs the detectors, encodes their combined result as one JSON text and writes it to the repo,
 * from which later reads decode it. Detect and Snapshot share no cached payload: the stored text
 * is the only link between them, so a reader sees new values only once Set has succeeded.
 * RunPeriodicRefresh repeats Detect on ticks of the configured clock until the wait on its context
 * ends.
 */
#include "capabilities/service.h"

#include <exception>
#include <utility>

#include "capabilities/detectors/detectors.h"
#include "domain/capability_json.h"

namespace fp::capabilities {

FP_DEFINE_SENTINEL(ErrNotDetected, "capabilities: not yet detected")

Service::Service(Options opts) : opts_(std::move(opts)) {
  opts_.Clock = OrSystem(opts_.Clock);
}

std::shared_ptr<Service> New(Options opts) { return std::make_shared<Service>(std::move(opts)); }

Status Service::Detect(const Context& ctx) {
  // DetectHost absorbs every failure of its own, so there is no host error
  // to wrap here.
  domain::CapabilityPayload p = detectors::DetectHost(opts_.Detectors);
  p.Agent.Version = opts_.AgentVersion;
  p.Agent.BuildCommit = opts_.BuildCommit;
  p.Agent.BuildTime = opts_.BuildTime;
  p.GPUs = detectors::DetectNvidiaGPUs(opts_.Detectors);
  // Sysfs GPUs follow the NVIDIA ones; the two lists are joined as they come, with no check for
  // duplicates.
  for (auto& g : detectors::DetectSysfsGPUs(opts_.Detectors)) p.GPUs.push_back(std::move(g));

  std::string doc;
  try {
    doc = domain::MarshalCapabilities(p);
  } catch (const std::exception& e) {
    return FailWrap("capabilities marshal", Error(e.what()));
  }
  if (!opts_.Repo) return FailWrap("capabilities persist", Error("no store"));
  if (auto st = opts_.Repo->Set(ctx, doc); !st) return FailWrap("capabilities persist", st.error());
  Audit(opts_.Audit, "capabilities.refreshed", "{}");
  return Ok();
}

Result<domain::CapabilityPayload> Service::Snapshot(const Context& ctx) const {
  if (!opts_.Repo) return FailWrap("capabilities snapshot", Error("no store"));
  auto text = opts_.Repo->Get(ctx);
  if (!text) return FailWrap("capabilities snapshot", text.error());
  // Checked before parsing: empty text is not valid JSON, so it would otherwise surface as an
  // unmarshal error instead of ErrNotDetected.
  if (text->empty()) return Fail(ErrNotDetected());
  try {
    auto j = nlohmann::ordered_json::parse(*text);
    return j.get<domain::CapabilityPayload>();
  } catch (const std::exception& e) {
    return FailWrap("capabilities unmarshal", Error(e.what()));
  }
}

Status Service::RunPeriodicRefresh(const Context& ctx) {
  Ticker ticker(opts_.Clock, opts_.RefreshEvery);
  while (ticker.Wait(ctx)) {
    (void)Detect(ctx);
  }
  return ctx.Err();
}

}  // namespace fp::capabilities
