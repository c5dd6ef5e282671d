#include "bootstrap/service.h"

#include "capabilities/detectors/detectors.h"
#include "cindralclient/client.h"

namespace fp::bootstrap {

Status Service::RegisterWithToken(const Context& ctx, std::string_view display_name, std::string_view enrollment_token,
                                  std::string_view host_name, std::string_view agent_version) const {
  if (enrollment_token.empty()) return Fail("enrollment token is required");
  if (!opts_.RegisterFactory) return Fail("bootstrap: register factory not wired");
  if (opts_.SkippedByBreaker && opts_.SkippedByBreaker()) {
    Audit(opts_.Audit, "bootstrap.skipped_circuit_open");
    return Fail("bootstrap: skipped (cindral circuit open)");
  }

  cindralclient::RegisterRequest req;
  req.EnrollmentToken = std::string(enrollment_token);
  req.Hostname = std::string(host_name);
  req.AgentVersion = std::string(agent_version);
  req.OS = "linux";
  req.Arch = detectors::BuildArch();
  auto client = opts_.RegisterFactory();
  if (!client) return Fail("bootstrap: register factory not wired");
  auto resp = client->Register(ctx, req);
  if (!resp) {
    Audit(opts_.Audit,
          Is(resp.error(), cindralclient::ErrUnauthorized()) ? "bootstrap.invalid_token" : "bootstrap.cindral_unreachable");
    return FailWrap("bootstrap register", resp.error());
  }

  domain::EdgeServer id;
  id.EdgeServerID = resp->InstanceID;
  id.Name = display_name.empty() ? resp->Name : std::string(display_name);
  id.WorkspaceID = resp->WorkspaceID;
  id.RefreshToken = resp->RefreshToken;
  id.CindralBaseURL = opts_.CindralBaseURL;
  id.RegisteredAt = resp->RegisteredAt;
  if (!opts_.Identity) return Fail("bootstrap upsert: no identity store");
  // The platform has made the registration and spent the token: the caller's
  // deadline bounded the wait for that answer, and the identity is stored
  // however late it is now, or the agent could never enrol again with it.
  if (auto st = opts_.Identity->Upsert(Context::Background(), id); !st) return FailWrap("bootstrap upsert", st.error());

  if (opts_.Credentials) opts_.Credentials->Set(domain::CredentialOf(id));
  Audit(opts_.Audit, "bootstrap.success");
  if (opts_.Bus) opts_.Bus->Publish(events::IdentityReady{});
  return Ok();
}

}  // namespace fp::bootstrap
