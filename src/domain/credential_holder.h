#pragma once
// The process's one copy of the platform credential. Enrolment, token
// refresh and rotation write it; sync, mask pushes, event upload, telemetry
// and both heartbeats read it. Because every user reads the same holder, a
// rotated refresh token or a console re-enrolment reaches all of them at
// once instead of each keeping a stale copy.
//
// Readers take a snapshot (never a reference into the holder) and may wait
// for the next change, for example a paused uploader waiting for a new
// credential after the old one was refused.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/context.h"
#include "domain/records.h"

namespace fp::domain {

struct Credential {
  std::string EdgeServerID{};
  std::string WorkspaceID{};
  std::string RefreshToken{};    // the stored credential; never logged
  std::string FerrandBaseURL{};  // the identity's ingest base URL (may be empty)
  std::uint64_t Version = 0;    // bumped by every Set; 0 before the first

  bool Empty() const { return RefreshToken.empty(); }
};

// The credential of an identity row.
inline Credential CredentialOf(const EdgeServer& e) {
  return Credential{.EdgeServerID = e.EdgeServerID,
                    .WorkspaceID = e.WorkspaceID,
                    .RefreshToken = e.RefreshToken,
                    .FerrandBaseURL = e.FerrandBaseURL};
}

class CredentialHolder {
 public:
  CredentialHolder() = default;
  CredentialHolder(const CredentialHolder&) = delete;
  CredentialHolder& operator=(const CredentialHolder&) = delete;

  // A copy of the current credential.
  Credential Get() const {
    std::lock_guard lk(mu_);
    return cur_;
  }

  // Replaces the whole credential (enrolment, re-enrolment, start-up load).
  // Returns the new version.
  std::uint64_t Set(Credential c) {
    std::uint64_t v;
    {
      std::lock_guard lk(mu_);
      c.Version = cur_.Version + 1;
      cur_ = std::move(c);
      v = cur_.Version;
    }
    cv_.notify_all();
    return v;
  }

  // Replaces only the refresh token (rotation by the platform). An empty
  // token is ignored: it would leave every user without a way to refresh.
  void RotateRefreshToken(const std::string& token) {
    if (token.empty()) return;
    {
      std::lock_guard lk(mu_);
      if (cur_.RefreshToken == token) return;
      cur_.RefreshToken = token;
      ++cur_.Version;
    }
    cv_.notify_all();
  }

  std::uint64_t Version() const {
    std::lock_guard lk(mu_);
    return cur_.Version;
  }

  // Blocks until the version differs from `seen` or the context ends.
  // Returns true when it changed.
  bool WaitChanged(const Context& ctx, std::uint64_t seen) const {
    std::unique_lock lk(mu_);
    return ctx.Wait(cv_, lk, [&] { return cur_.Version != seen; });
  }

 private:
  mutable std::mutex mu_;  // guards cur_
  mutable std::condition_variable_any cv_;
  Credential cur_;
};

}  // namespace fp::domain
