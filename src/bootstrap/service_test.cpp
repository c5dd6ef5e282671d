/*
 * Runs enrolment against a platform double and a real identity store, then checks what each run
 * leaves behind: the stored row, the credential holder, the audit kinds, the bus announcement and
 * the number of register requests. Fixture wires these into an Options that a test may alter
 * before building the Service. Each case gets its own Fixture, so rows, counts and scripted
 * replies can't leak into the next one. The failure table checks the same traces for absence,
 * since a failed enrolment must leave no identity behind.
 */
#include "bootstrap/service.h"

#include <gtest/gtest.h>

#include "capabilities/detectors/detectors.h"
#include "cindralclient/client.h"
#include "httptransport/transport.h"
#include "storage/repositories/platform_state.h"
#include "testing/audit_recorder.h"
#include "testing/instant_clock.h"
#include "testing/platform_fixtures.h"

namespace fp::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::PlatformDouble;
using testing::Reply;

// Adapts the concrete client to the interface RegisterFactory has to return, so the tests run the
// client's own request building, retries and decoding instead of a stub.
class ClientRegister final : public CindralRegister {
 public:
  explicit ClientRegister(std::unique_ptr<cindralclient::Client> c) : c_(std::move(c)) {}
  Result<cindralclient::RegisterResponse> Register(const Context& ctx, const cindralclient::RegisterRequest& r) override {
    return c_->Register(ctx, r);
  }

 private:
  std::unique_ptr<cindralclient::Client> c_;
};

// Member order matters: the base supplies platform and store first, and ready is initialised from
// bus, so bus has to be declared above it.
struct Fixture : testing::PlatformStore {
  std::shared_ptr<httptransport::Transport> transport = httptransport::New();
  std::shared_ptr<testing::InstantClock> clock = std::make_shared<testing::InstantClock>();
  testing::AuditRecorder audit;
  std::shared_ptr<events::Bus<events::IdentityReady>> bus = events::NewIdentityReadyBus();
  // Subscribed before any enrolment runs, so an announcement made inside RegisterWithToken is
  // waiting when a test calls TryReceive.
  events::Subscription<events::IdentityReady> ready = bus->Subscribe();
  std::shared_ptr<domain::CredentialHolder> creds = std::make_shared<domain::CredentialHolder>();
  // Read when enrolment runs, not when Opts() is called, so a case can still flip it after the
  // options are built.
  bool breaker_open = false;

  repositories::IdentityRepo Repo() { return repositories::NewIdentity(store->DB()); }
  // The returned options hold a pointer to this fixture through SkippedByBreaker, so the fixture
  // has to outlive any Service built from them.
  Options Opts() {
    Options o;
    std::string base = platform->BaseURL();
    auto t = transport;
    auto clk = clock;
    // Captures copies and builds a new client on every call; the clients share one transport and
    // one clock.
    o.RegisterFactory = [base, t, clk]() -> std::unique_ptr<CindralRegister> {
      cindralclient::Options co;
      co.BaseURL = base;
      co.HTTPClient = std::make_shared<httptransport::Client>(t, 5s);
      co.Clock = clk;
      return std::make_unique<ClientRegister>(cindralclient::New(std::move(co)));
    };
    o.Identity = domain::IdentityStoreOf(Repo());
    o.Audit = audit.Func();
    o.CindralBaseURL = base;
    o.Bus = bus;
    o.SkippedByBreaker = [this] { return breaker_open; };
    o.Credentials = creds;
    return o;
  }
};

TEST(Enrolment, SuccessWritesTheIdentityFillsTheHolderAndAnnouncesIt) {
  struct Case {
    const char* name;
    const char* display;
    const char* want_name;
  };
  // An empty display name falls back to the name the platform answered with, "double edge"; a
  // given one, "Gate 3", wins over it.
  const Case cases[] = {{"platform name", "", "double edge"}, {"display name", "Gate 3", "Gate 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Service svc(f.Opts());
    ASSERT_TRUE(svc.RegisterWithToken(Context::Background(), c.display, "good", "edge-7", "v1.2.0"));
    auto row = f.Repo().Get(Context::Background());
    // Two checks in one: the read succeeded, and it found a row. Only then is the double
    // dereference below valid.
    ASSERT_TRUE(row && row->has_value());
    const auto& id = **row;
    EXPECT_EQ(id.EdgeServerID, "es-double-1");
    EXPECT_EQ(id.Name, c.want_name);
    EXPECT_EQ(id.WorkspaceID, "ws-double");
    EXPECT_EQ(id.RefreshToken, f.platform->RefreshToken());
    EXPECT_EQ(id.CindralBaseURL, f.platform->BaseURL());
    // Enrolment doesn't set this field, so it keeps its empty default.
    EXPECT_EQ(id.FerrandBaseURL, "");
    auto cred = f.creds->Get();
    EXPECT_EQ(cred.RefreshToken, id.RefreshToken);
    EXPECT_EQ(cred.EdgeServerID, "es-double-1");
    EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"bootstrap.success"});
    EXPECT_TRUE(f.ready.TryReceive().has_value());
    auto sent = f.platform->Http().Requests("POST", PlatformDouble::kRegister);
    ASSERT_EQ(sent.size(), 1u);
    // Matches os and arch as neighbours without blanks, so this also depends on the field order
    // and spacing of the JSON the client writes.
    EXPECT_NE(sent[0].Body.find(std::string("\"os\":\"linux\",\"arch\":\"") + detectors::BuildArch() + "\""),
              std::string::npos);
  }
}

TEST(Enrolment, Failures) {
  struct Case {
    const char* name;
    const char* token;
    // Gets both the fixture, to script the platform or open the breaker, and the options, to
    // replace a dependency.
    std::function<void(Fixture&, Options&)> setup;
    std::string error_start;
    std::vector<std::string> audits;
    bool unauthorized;
    // Register requests the platform must have seen: 0 shows that enrolment stopped before the
    // network, 5 that the client retried.
    std::size_t requests;
  };
  // The first three cases stop before any request, and of these only the open breaker is audited.
  const std::vector<Case> cases = {
      {"empty token", "", [](Fixture&, Options&) {}, "enrollment token is required", {}, false, 0},
      {"no register factory", "good", [](Fixture&, Options& o) { o.RegisterFactory = nullptr; },
       "bootstrap: register factory not wired", {}, false, 0},
      {"breaker open", "good", [](Fixture& f, Options&) { f.breaker_open = true; },
       "bootstrap: skipped (cindral circuit open)", {"bootstrap.skipped_circuit_open"}, false, 0},
      {"refused token", "bad", [](Fixture&, Options&) {}, "bootstrap register: cindral: unauthorized (401)",
       {"bootstrap.invalid_token"}, true, 1},
      {"403 is unreachable", "good",
       [](Fixture& f, Options&) {
         // A 403 isn't ErrUnauthorized, so it is audited as unreachable and not as a bad token. It
         // isn't retried either: one request.
         f.platform->Http().Script("POST", PlatformDouble::kRegister, {Reply::JSON(403, R"({"title":"blocked"})")});
       },
       "bootstrap register: cindral 403: blocked", {"bootstrap.cindral_unreachable"}, false, 1},
      {"platform down", "good",
       [](Fixture& f, Options&) {
         // A 503 is retried until five attempts are spent, and the error still carries the last
         // answer's status and title.
         f.platform->Http().Script("POST", PlatformDouble::kRegister, {Reply::JSON(503, R"({"title":"down"})")});
       },
       "bootstrap register: register: gave up after 5 attempts: cindral 503: down", {"bootstrap.cindral_unreachable"},
       false, 5},
      {"answer without an id", "good",
       [](Fixture& f, Options&) {
         // A 200 alone isn't enough: without an instance_id the client refuses the answer, so no
         // row with an empty id can be stored.
         f.platform->Http().Script(
             "POST", PlatformDouble::kRegister,
             {Reply::JSON(200, R"({"ok":true,"data":{"access_token":"acc-x","refresh_token":"ref-x"}})")});
       },
       "bootstrap register: register decode: answer has no instance_id", {"bootstrap.cindral_unreachable"}, false, 1},
      {"answer without a refresh token", "good",
       [](Fixture& f, Options&) {
         f.platform->Http().Script("POST", PlatformDouble::kRegister,
                                   {Reply::JSON(200, R"({"ok":true,"data":{"instance_id":"es-x","access_token":"a"}})")});
       },
       "bootstrap register: register decode: answer has no refresh_token", {"bootstrap.cindral_unreachable"}, false, 1},
      {"redirect with an identity in its body", "good",
       [](Fixture& f, Options&) {
         // The body would decode to a usable identity, so this shows that a redirect is neither
         // followed nor read as an answer.
         f.platform->Http().Script(
             "POST", PlatformDouble::kRegister,
             {Reply::JSON(302, R"({"ok":true,"data":{"instance_id":"es-x","refresh_token":"ref-x"}})")
                  .With("Location", "http://127.0.0.1:9/register")});
       },
       "bootstrap register: register: cindral 302: redirect not followed", {"bootstrap.cindral_unreachable"}, false, 1},
      {"identity not written", "good",
       [](Fixture&, Options& o) {
         // The platform has registered the agent by now, hence one request, but the write fails.
         // That path returns before the holder, the audit and the bus are touched, so the audit
         // list is empty.
         o.Identity = std::make_shared<domain::FuncIdentityStore>(
             [](const Context&) -> Result<std::optional<domain::EdgeServer>> { return std::nullopt; },
             [](const Context&, const domain::EdgeServer&) -> Status { return Fail("identity upsert: disk I/O error"); });
       },
       "bootstrap upsert: identity upsert: disk I/O error", {}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Options o = f.Opts();
    // Has to run before the options are moved into the Service, which keeps its own copy from then
    // on.
    c.setup(f, o);
    Service svc(std::move(o));
    auto st = svc.RegisterWithToken(Context::Background(), "", c.token, "edge-7", "v1");
    ASSERT_FALSE(st);
    // rfind with position 0 matches only at the start, so this is a prefix check; the full text is
    // printed when it fails.
    EXPECT_EQ(st.error().Text().rfind(c.error_start, 0), 0u) << st.error().Text();
    EXPECT_EQ(Is(st.error(), cindralclient::ErrUnauthorized()), c.unauthorized);
    EXPECT_EQ(f.audit.Kinds(), c.audits);
    EXPECT_FALSE(f.ready.TryReceive().has_value());
    EXPECT_TRUE(f.creds->Get().Empty());
    EXPECT_EQ(f.platform->Http().Count("POST", PlatformDouble::kRegister), c.requests);
    // Reads through the fixture's own repository, so the case that swaps in a failing store is
    // checked against the real table too.
    auto row = f.Repo().Get(Context::Background());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value());
    // Nothing of the token in the error or the audit payloads.
    if (std::string(c.token).size() > 0) {
      // Looks for the token straight after a double quote, such as "bad for the refused one. The
      // empty token is left out, as the search would then be for a lone quote.
      EXPECT_EQ(st.error().Text().find(std::string("\"") + c.token), std::string::npos);
    }
    for (const auto& e : f.audit.Entries()) EXPECT_EQ(e.Payload, "{}");
  }
}

// The caller's deadline (the console's) bounds the wait for the platform
// only. Here the platform answers just before it and the store takes longer
// than what is left: the deadline passes while the identity is being
// written, and the registration the platform made is stored all the same.
TEST(Enrolment, AnIdentityThePlatformGaveIsStoredPastTheCallersDeadline) {
  Fixture f;
  Options o = f.Opts();
  // Cancelling stands in for the deadline, so the test picks the exact moment the context ends and
  // doesn't depend on real time.
  auto [ctx, deadline] = Context::Background().WithCancel();
  auto repo = f.Repo();
  bool past_deadline = false;
  // Passes through to the real repository. The write lambda refers to locals of this test, which
  // are declared before svc and so outlive it.
  o.Identity = std::make_shared<domain::FuncIdentityStore>(
      [repo](const Context& c) { return repo.Get(c); },
      [&, repo](const Context& c, const domain::EdgeServer& id) -> Status {
        // The slow write: the caller's deadline passes before it is done.
        deadline();
        // Records that the caller's context had really ended before the write. The write below
        // uses c, the context the service passed, which must not be the ended one.
        past_deadline = ctx.Done();
        return repo.Upsert(c, id);
      });
  Service svc(std::move(o));
  auto st = svc.RegisterWithToken(ctx, "", "good", "edge-7", "v1");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(past_deadline);
  // The late write must not lead to a second registration.
  EXPECT_EQ(f.platform->Http().Count("POST", PlatformDouble::kRegister), 1u);
  auto row = f.Repo().Get(Context::Background());
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->EdgeServerID, "es-double-1");
  EXPECT_EQ((*row)->RefreshToken, f.platform->RefreshToken());
  // Enrolled: the credential in use, the outcome audited and announced.
  EXPECT_EQ(f.creds->Get().RefreshToken, (*row)->RefreshToken);
  EXPECT_EQ(f.audit.Kinds(), std::vector<std::string>{"bootstrap.success"});
  EXPECT_TRUE(f.ready.TryReceive().has_value());
}

TEST(Enrolment, ReEnrolmentReplacesTheIdentity) {
  Fixture f;
  Service svc(f.Opts());
  ASSERT_TRUE(svc.RegisterWithToken(Context::Background(), "", "good", "h", "v"));
  // A copy taken before the second enrolment, so its Version can be compared with the later one.
  auto first = f.creds->Get();
  auto row = **f.Repo().Get(Context::Background());
  // Gives the row a value enrolment never writes, to show that the second run replaces the whole
  // record and doesn't merge into it.
  row.FerrandBaseURL = "https://ingest.example";
  ASSERT_TRUE(f.Repo().Upsert(Context::Background(), row));
  ASSERT_TRUE(svc.RegisterWithToken(Context::Background(), "", "good", "h", "v"));
  auto again = **f.Repo().Get(Context::Background());
  EXPECT_NE(again.RefreshToken, row.RefreshToken);
  EXPECT_EQ(again.FerrandBaseURL, "");  // until the next handshake
  // The version has to rise with each new credential, not just the token change.
  EXPECT_GT(f.creds->Get().Version, first.Version);
  EXPECT_EQ(f.creds->Get().RefreshToken, again.RefreshToken);
}

}  // namespace
}  // namespace fp::bootstrap
