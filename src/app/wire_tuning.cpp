/*
 * Connects auto-tuning to the platform in two stages. ExchangeInputs turns settings and the
 * platform link into closures for the agent id, the URLs and the HTTP call; BuildTuningExchange
 * then builds the knob provider and, when there is a call, the recommendations poll and the
 * uploader on top of those closures. Both tasks share one call, which compares origins to decide
 * whether a request travels with the platform's credential. The ids and device lists are fetched
 * when a closure runs, not when it is built.
 */
#include "app/wire_tuning.h"

#include <filesystem>
#include <utility>

#include "app/wire_inference.h"
#include "app/wire_platform.h"
#include "core/platform_url.h"
#include "core/strings.h"
#include "logging/logger.h"

namespace fp::app {

std::string TuningURL(const std::string& base_url, const std::string& agent_id, const std::string& suffix,
                      const std::string& override_url) {
  // An override is used as it stands: base, agent id and suffix are ignored, so every agent id
  // yields the same URL.
  if (!override_url.empty()) return override_url;
  return PlatformAgentURL(base_url, agent_id, suffix);
}

std::string URLOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The cut comes before the search for '@', since an '@' in a path or query would otherwise be
  // taken for the end of credentials. With no delimiter the whole rest is the authority.
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  // Credentials in the authority are not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  authority = ToLower(authority);
  if (authority.empty()) return {};
  // A port is dropped only under its own scheme: "host:443" becomes "host" under https but stays
  // whole under http. Cutting at the last colon keeps a bracketed IPv6 host intact.
  if ((scheme == "https" && authority.ends_with(":443")) || (scheme == "http" && authority.ends_with(":80"))) {
    authority.erase(authority.rfind(':'));
  }
  return scheme + "://" + authority;
}

tuning::DeviceLister DeviceIDLister(repositories::DevicesRepo devices) {
  // The closure owns the repository and lists afresh at each call, so devices stored later are
  // included. A failed read is passed on as an error and is thus distinct from an empty list.
  return [devices = std::move(devices)](const Context& c) -> Result<std::vector<std::string>> {
    auto all = devices.List(c);
    if (!all) return std::unexpected(all.error());
    std::vector<std::string> ids;
    ids.reserve(all->size());
    for (const auto& d : *all) ids.push_back(d.ID);
    return ids;
  };
}

TuningExchangeInputs ExchangeInputs(const config::StartupSettings& s, const std::string& base_url,
                                    const std::string& data_dir, const std::shared_ptr<PlatformLink>& link,
                                    std::function<bool()> skipped) {
  TuningExchangeInputs x;
  // The strings are captured by value because the resulting functions outlive this call and its
  // reference parameters; only the agent id is supplied later.
  auto url = [base_url](std::string suffix, std::string override_url) -> tuning::AgentURLFunc {
    return [base_url, suffix = std::move(suffix), override_url = std::move(override_url)](std::string_view id) {
      return TuningURL(base_url, std::string(id), suffix, override_url);
    };
  };
  x.RecommendURL = url("tuning/recommend", s.ServerTuningRecommendURL);
  x.UploadURL = url("tuning/upload", s.ServerTuningUploadURL);
  x.UploadEnabled = s.ServerTuningUpload;
  x.BufferDir = (std::filesystem::path(data_dir) / "server-tuning" / "pending").string();
  x.SkippedByBreaker = std::move(skipped);
  // Without a link both AgentID and Call stay empty, and the empty Call is what makes
  // BuildTuningExchange stop after the provider.
  if (link) {
    x.AgentID = [creds = link->Credentials] { return creds->Get().EdgeServerID; };
    // One client for both tasks: it keeps its access token between calls
    // and reads the refresh token from the process's credential holder
    // (the URLs it is given carry the agent id of each call).
    std::shared_ptr<cindralclient::Client> client = link->ClientFor("");
    // The bearer token is the platform's: a tuning URL set to another
    // origin is called without it (and without the token refresh).
    std::shared_ptr<httptransport::Client> plain;
    if (link->In.Transport) plain = std::make_shared<httptransport::Client>(link->In.Transport, cindralclient::kClientTimeout);
    x.Call = [client, plain, origin = URLOrigin(base_url)](const Context& ctx,
                                                          httptransport::Request req) -> Result<httptransport::Response> {
      // The check for an empty origin matters: a base URL without a scheme gives "", and so does
      // such a request URL, and the two would compare equal and send the token.
      if (!origin.empty() && URLOrigin(req.URL) == origin) return client->Do(ctx, std::move(req));
      // Without a transport the request fails instead of falling back to the client that carries
      // the token. The message names just the origin, leaving out path, query and credentials.
      if (!plain) return Fail("tuning exchange: no transport for " + QuotePrefix(URLOrigin(req.URL), 64));
      return plain->Do(ctx, req);
    };
  }
  return x;
}

void BuildTuningExchange(const InferenceInputs& in, InferenceParts& p) {
  p.ServerCache = std::make_shared<tuning::CameraTuningServerAdapter>(in.TuningServer);
  p.Knobs = std::make_shared<tuning::ServerAwareProvider>(in.Provider.get(), p.ServerCache, in.StatsStore);
  p.Knobs->SparseThreshold = tuning::DefaultSparseThreshold;
  p.Knobs->SparseWindow = std::chrono::hours(24);
  p.Knobs->Now = in.TuningClock;
  p.Knobs->Logger = logging::Default().Component("server-aware-provider");
  p.Knobs->Devices = DeviceIDLister(in.Devices);
  // The first load comes after the fields above are set, so it already works with the device list,
  // the clock and the sparse limits.
  p.Knobs->Refresh(Context::Background());
  // Every write of the auto-tuner or the console invalidates the cached
  // provider; the server view of that camera follows at once.
  std::weak_ptr<tuning::ServerAwareProvider> knobs = p.Knobs;
  in.Provider->OnInvalidate([knobs](const Context& ctx, std::string_view id) {
    if (auto k = knobs.lock()) k->Invalidate(ctx, id);
  });

  const TuningExchangeInputs& x = in.Exchange;
  if (!x.Call) return;
  // What both exchanges with the platform share.
  auto exchange = [&](auto& d, std::string_view component) {
    d.AgentID = x.AgentID;
    d.Devices = DeviceIDLister(in.Devices);
    d.Call = x.Call;
    d.Logger = logging::Default().Component(component);
    d.Now = in.TuningClock;
    d.SkippedByBreaker = x.SkippedByBreaker;
    d.Audit = in.Audit;
  };
  tuning::RecommendationsDeps r;
  exchange(r, "tuning-recommendations");
  r.Cache = p.ServerCache;
  r.RecommendURL = x.RecommendURL;
  // A raw pointer, so Knobs has to outlive Recommendations. PosteriorStore, and RewardStore
  // further down, are taken from the parts as they are now and must be filled in before this
  // function runs.
  r.Provider = p.Knobs.get();
  r.Posteriors = p.PosteriorStore;
  p.Recommendations = std::make_unique<tuning::Recommendations>(std::move(r));

  tuning::UploaderDeps u;
  exchange(u, "tuning-uploader");
  u.TuningStore = in.TuningStore;
  u.Stats = in.StatsStore;
  u.Rewards = p.RewardStore;
  // Summaries are computed from the rows stored at the time of the call; a read error is returned,
  // not turned into an empty summary.
  u.Posterior = [posteriors = p.PosteriorStore](const Context& c,
                                                std::string_view id) -> Result<tuning::PosteriorSummaries> {
    auto rows = posteriors->GetAll(c, id);
    if (!rows) return std::unexpected(rows.error());
    return tuning::BuildPosteriorSummaries(*rows);
  };
  u.Events = [events = in.Events](const Context& c, std::string_view id, Duration window) {
    return events.CapturedByDeviceLastWindow(c, id, window);
  };
  u.UploadURL = x.UploadURL;
  // The uploader is built even when uploading is switched off; the setting is handed to it as a
  // field.
  u.Enabled = x.UploadEnabled;
  u.BufferDir = x.BufferDir;
  p.Uploader = std::make_unique<tuning::Uploader>(std::move(u));
}

}  // namespace fp::app
