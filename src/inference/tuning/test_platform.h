#pragma once
// For the tuning tests: the loopback platform double and a platform client
// of the agent enrolled with it (a refresh token the double accepts,
// back-off waits on an instant clock), as the agent's tuning tasks use it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cindralclient/client.h"
#include "httptransport/transport.h"
#include "inference/tuning/server.h"
#include "testing/instant_clock.h"
#include "testing/platform_double.h"

namespace fp::tuning {

struct EnrolledPlatform {
  std::unique_ptr<fp::testing::PlatformDouble> Double;
  std::shared_ptr<cindralclient::Client> Client;

  // Fails the calling test when the double cannot start.
  void Start(const std::string& instance_id) {
    auto d = fp::testing::PlatformDouble::Start();
    ASSERT_TRUE(d) << d.error().Text();
    Double = std::move(*d);
    Double->SetRefreshToken("ref-seed");
    cindralclient::Options o;
    o.BaseURL = Double->BaseURL();
    o.InstanceID = instance_id;
    o.Credentials = std::make_shared<domain::CredentialHolder>();
    o.Credentials->Set({.EdgeServerID = instance_id, .RefreshToken = "ref-seed"});
    o.HTTPClient = std::make_shared<httptransport::Client>(httptransport::New(), std::chrono::seconds(5));
    o.Clock = std::make_shared<fp::testing::InstantClock>();
    Client = cindralclient::New(std::move(o));
  }
  PlatformCall Call() const {
    return [c = Client](const Context& ctx, httptransport::Request r) { return c->Do(ctx, std::move(r)); };
  }
};

}  // namespace fp::tuning
