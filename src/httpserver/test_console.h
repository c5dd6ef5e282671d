#pragma once
// A console server over the repositories' freshly migrated state.db in a
// temporary directory, serving on 127.0.0.1 at a port of its own choice, and
// a client that carries the CSRF pair of a page load.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "cindralclient/client.h"
#include "core/clock.h"
#include "domain/credential_holder.h"
#include "httpserver/server.h"
#include "httptransport/transport.h"
#include "storage/repositories/platform_state.h"
#include "storage/repositories/test_util.h"
#include "testing/audit_recorder.h"
#include "testing/instant_clock.h"

namespace fp::httpserver {

// Clients of the platform double at base_url as the agent builds them,
// enrolled as the double's instance with the refresh token "ref-seed" (set
// it on the double): back-offs pass at once, deadlines are real time.
class PlatformClients {
 public:
  PlatformClients(std::string base_url, std::chrono::nanoseconds timeout)
      : base_url_(std::move(base_url)), timeout_(timeout) {
    creds_->Set({.EdgeServerID = "es-double-1", .RefreshToken = "ref-seed"});
  }
  std::unique_ptr<cindralclient::Client> New() const {
    cindralclient::Options co;
    co.BaseURL = base_url_;
    co.InstanceID = "es-double-1";
    co.Credentials = creds_;
    co.HTTPClient = std::make_shared<httptransport::Client>(transport_, timeout_);
    co.Clock = std::make_shared<testing::InstantClock>();
    return cindralclient::New(std::move(co));
  }

 private:
  const std::string base_url_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<domain::CredentialHolder> creds_ = std::make_shared<domain::CredentialHolder>();
  const std::shared_ptr<httptransport::Transport> transport_ = httptransport::New();
};

class ConsoleTest : public repositories::StoreTest {
 protected:
  // The cameras the tests' per-camera routes name; those routes answer 404
  // for any other id.
  void SetUp() override {
    repositories::StoreTest::SetUp();
    std::vector<domain::Device> cams;
    for (const char* id : {"c1", "c2", "none", "offline", "cam1", "cam2"}) {
      domain::Device d;
      d.ID = id;
      d.Enabled = true;
      cams.push_back(d);
    }
    ASSERT_TRUE(repositories::DevicesRepo(db()).Replace(Context::Background(), cams));
  }
  void TearDown() override { StopServer(); }


  // Options over the store's repositories; tests change them before Start.
  Options DefaultOptions() {
    Options o;
    o.StatusProvider = [this](const Context&) { return status_; };
    o.CameraTuning = handlers::CameraTuningDeps{};
    o.CameraTuning->Store = repositories::CameraTuningRepo(db());
    o.CameraTuning->ServerCache = repositories::CameraTuningServerRepo(db());
    o.CameraTuning->Invalidator = [this](const Context&, std::string_view id) {
      std::lock_guard lk(mu_);
      invalidated_.emplace_back(id);
    };
    handlers::ConfigDeps cd;
    cd.EnvFilePath = dir_.file("config.env");
    cd.Audit = [this](const Context&, std::string_view kind, std::string_view payload) -> fp::Status {
      audits_.Func()(kind, payload);
      return Ok();
    };
    cd.Environment = config::Env::FromMap(env_);
    o.Config = cd;
    handlers::CameraMasksDeps md;
    md.Store = repositories::CameraMask(db());
    o.CameraMasks = md;
    handlers::CameraMaskSuggestionsDeps sd;
    sd.Suggestions = repositories::CameraMaskSuggestions(db());
    sd.Masks = repositories::CameraMask(db());
    sd.Audit = audits_.Func();
    o.CameraMaskSuggestions = sd;
    o.Cameras = repositories::DevicesRepo(db());
    o.EntitiesReader = repositories::EntitiesRepo(db());
    o.SnapshotBaseDir = dir_.file("snapshots");
    o.BlobBaseDir = dir_.file("events");
    o.BlobResolver = [this](std::string_view id) -> Result<std::string> {
      auto it = blob_dirs_.find(std::string(id));
      if (it == blob_dirs_.end()) return Fail("no such event");
      return it->second;
    };
    handlers::HealthOptions h;
    h.DB = db();
    o.Health = h;
    return o;
  }

  void Start(Options o) {
    server_ = Server::New(std::move(o));
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    auto run = Context::Background().WithCancel();
    cancel_ = run.cancel;
    serving_ = std::jthread([this, ctx = run.ctx] { served_ = server_->Serve(ctx); });
  }
  void StopServer() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  // The CSRF token of a page load, and the headers that carry it.
  std::string LoadPage() {
    auto r = Client().Get("/");
    EXPECT_TRUE(r);
    if (!r) return {};
    std::string cookie = r->get_header_value("Set-Cookie");
    auto eq = cookie.find('=');
    auto semi = cookie.find(';');
    return cookie.substr(eq + 1, semi - eq - 1);
  }
  httplib::Headers CSRF(const std::string& token) const {
    return {{"Cookie", "csrf=" + token}, {"X-CSRF-Token", token}};
  }
  httplib::Result Post(const std::string& path, const std::string& body = "{}") {
    std::string t = LoadPage();
    return Client().Post(path.c_str(), CSRF(t), body, "application/json");
  }
  httplib::Result Put(const std::string& path, const std::string& body) {
    std::string t = LoadPage();
    return Client().Put(path.c_str(), CSRF(t), body, "application/json");
  }
  static nlohmann::json JSON(const httplib::Result& r) {
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  StatusDocument status_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> blob_dirs_;
  fp::testing::AuditRecorder audits_;
  std::mutex mu_;
  std::vector<std::string> invalidated_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  CancelFunc cancel_;
  fp::Status served_;
  std::jthread serving_;
};

}  // namespace fp::httpserver
