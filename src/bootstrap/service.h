#pragma once
// Enrolment: turns a one-time enrolment token into the agent's identity.
// RegisterWithToken registers with the management platform, writes the
// identity row, fills the process's credential holder, audits the outcome
// and announces the identity on the IdentityReady bus. Its callers are the
// start-up sequence (no identity stored and a token set) and the console's
// enrolment route.
//
// Success is returned only after the row is written and IdentityReady is
// published. The enrolment token never reaches a log, an audit payload or
// an error text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cindralclient/types.h"
#include "core/audit.h"
#include "core/context.h"
#include "core/error.h"
#include "domain/capability.h"
#include "domain/credential_holder.h"
#include "domain/identity_store.h"
#include "domain/records.h"
#include "events/bus.h"
#include "events/types.h"

namespace fp::bootstrap {

class CindralRegister {
 public:
  virtual ~CindralRegister() = default;
  virtual Result<cindralclient::RegisterResponse> Register(const Context& ctx,
                                                           const cindralclient::RegisterRequest& req) = 0;
};

class CindralHandshake {
 public:
  virtual ~CindralHandshake() = default;
  virtual Result<cindralclient::HandshakeResponse> Handshake(const Context& ctx,
                                                             const cindralclient::HandshakeRequest& req) = 0;
};

using CindralRegisterFactory = std::function<std::unique_ptr<CindralRegister>()>;
using CindralHandshakeFactory = std::function<std::unique_ptr<CindralHandshake>(const std::string& credential)>;

using domain::IdentityStore;

class Capabilities {
 public:
  virtual ~Capabilities() = default;
  virtual Result<domain::CapabilityPayload> Snapshot(const Context& ctx) const = 0;
};

struct Options {
  // Carried for the callers that hand it on; enrolment itself sends no
  // handshake (the sync's handshake loop does).
  CindralHandshakeFactory CindralFactory;
  CindralRegisterFactory RegisterFactory;
  std::shared_ptr<IdentityStore> Identity;
  std::shared_ptr<bootstrap::Capabilities> Capabilities;  // carried, not used
  AuditFunc Audit;                                         // none: nothing audited
  std::string CindralBaseURL;                              // written into the identity row
  std::shared_ptr<events::Bus<events::IdentityReady>> Bus;
  std::function<bool()> SkippedByBreaker;
  // Filled with the new credential once the row is written, so every user
  // of the credential sees a re-enrolment at once.
  std::shared_ptr<domain::CredentialHolder> Credentials;
};

class Service {
 public:
  explicit Service(Options opts) : opts_(std::move(opts)) {}

  // display_name: empty keeps the platform's name. ctx bounds the wait for
  // the platform only: once it has answered with an identity, the identity
  // is written whatever ctx's deadline. Errors:
  //   "enrollment token is required"
  //   "bootstrap: register factory not wired"
  //   "bootstrap: skipped (cindral circuit open)"   (audited)
  //   "bootstrap register: ..."   (audited; wraps ErrUnauthorized for a refused token)
  //   "bootstrap upsert: ..."
  Status RegisterWithToken(const Context& ctx, std::string_view display_name, std::string_view enrollment_token,
                           std::string_view host_name, std::string_view agent_version) const;

  const Options& Config() const { return opts_; }

 private:
  Options opts_;
};

inline std::shared_ptr<Service> New(Options opts) { return std::make_shared<Service>(std::move(opts)); }

}  // namespace fp::bootstrap
