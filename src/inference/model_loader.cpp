/*
 * Opens a session for each model in the manifest and can then run each known model once on zeros.
 * LoadAll verifies all files before it creates the first session, and it returns either the
 * complete set or an error with the sessions already opened closed again. WarmupSessions takes the
 * loaded sessions and manifest, and reports through audit events alone, so a failed warmup leaves
 * the session in place.
 */
#include "inference/model_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "core/files.h"
#include "core/strings.h"
#include "crashdump/crashdump.h"

namespace fp::inference {

namespace {

// Used when loading stops halfway. Close results are dropped because the caller is about to return
// the error that caused the stop.
void CloseAll(SessionMap& sessions) {
  for (auto& [name, s] : sessions) {
    if (s) (void)s->Close();
  }
  sessions.clear();
}

}  // namespace

Result<LoadedModels> LoadAll(const std::string& modelsDir, SessionFactory factory,
                             std::vector<std::string> providers, int intraOpThreads, int interOpThreads,
                             const AuditFunc& audit) {
  auto manifest = LoadManifest(ModelFilePath(modelsDir, "MANIFEST.json"));
  if (!manifest) return std::unexpected(manifest.error());
  if (auto v = manifest->Verify(modelsDir); !v) return std::unexpected(v.error());

  if (providers.empty()) providers = DefaultProviders();
  if (!factory) factory = DefaultSessionFactory;

  LoadedModels out;
  for (const auto& [name, entry] : manifest->Models) {
    // Checked again as Verify checked it: the runtime opens the file by
    // its path, so it gets the resolved one, inside the models directory.
    Result<std::string> full = Fail("unopened");
    // The opened file is released at the end of this if statement; only its resolved path is kept
    // for the session.
    if (auto file = OpenRegularFileWithin(modelsDir, entry.Path, kMaxModelFileBytes); file) {
      full = std::move(file->Path);
    } else {
      full = Fail(file.error());
    }
    if (!full) {
      // Only a missing file excuses an optional model. One that exists but is refused, for example
      // for its size, still fails the whole load.
      if (entry.Optional && Is(full.error(), ErrFileMissing())) {
        Audit(audit, "inference.model_skipped_optional",
              JsonObject().Str("model", name).Str("path", ModelFilePath(modelsDir, entry.Path)).Text());
        continue;
      }
      CloseAll(out.Sessions);
      return FailWrap("model " + name, full.error());
    }

    SessionOptions so;
    so.ModelPath = *full;
    so.InputName = entry.InputName;
    so.OutputName = entry.OutputName;
    // The session needs only the tensor names. The logical names stay in the manifest, which is
    // returned with the sessions.
    for (const auto& [logical, tensor] : entry.Outputs) so.OutputNames.push_back(tensor);
    so.PreferredProvider = providers;
    so.IntraOpNumThreads = intraOpThreads;
    so.InterOpNumThreads = interOpThreads;

    Result<SessionPtr> s = Fail("session factory returned no session");
    try {
      s = factory(so);
    } catch (const std::exception& ex) {
      s = Fail(ex.what());
    }
    // A factory may report success yet hand back a null pointer. Turning that into an error here
    // keeps the Provider() call below from dereferencing it.
    if (s && !*s) s = Fail("session factory returned no session");
    if (!s) {
      CloseAll(out.Sessions);
      return FailWrap("session " + name, s.error());
    }
    Audit(audit, "inference.session_loaded",
          JsonObject().Str("model", name).Str("provider", (*s)->Provider()).Text());
    out.Sessions[name] = std::move(*s);
  }
  out.Manifest = std::move(*manifest);
  return out;
}

// Gives the input name and shape for a trial run, or nothing for a model name not listed here,
// which is then not warmed up. An input name in the manifest takes precedence over the built-in
// one.
std::optional<std::pair<std::string, TensorShape>> WarmupShapeFor(const std::string& name, const ManifestModel& entry) {
  const int64_t s = entry.ImgSz;
  auto pick = [&](const char* def) { return entry.InputName.empty() ? std::string(def) : entry.InputName; };
  if (name == "yolo11m-coco" || name == "yolo11n-coco" || name == "yolo11s-coco" || name == "yolov8-plate-detector") {
    return std::make_pair(pick("images"), TensorShape{1, 3, s, s});
  }
  // The two OCR models use fixed sizes, so the manifest's side has no effect on them.
  if (name == "paddle-ocr-det") return std::make_pair(pick("x"), TensorShape{1, 3, 32, 96});
  if (name == "paddle-ocr-rec") return std::make_pair(pick("x"), TensorShape{1, 3, 48, 320});
  if (name == "scrfd-10g-bnkps") return std::make_pair(pick("input.1"), TensorShape{1, 3, s, s});
  return std::nullopt;
}

// Turns an exception from the session into a failed result, so that one faulty model does not end
// the warmup of those after it.
Result<TensorMap> RunWithRecover(Session& session, const std::string& inputName, std::vector<float> tensor,
                                 const TensorShape& shape) {
  try {
    TensorMap inputs;
    inputs.emplace(inputName, std::move(tensor));
    return session.Run(inputs, ShapeMap{{inputName, shape}});
  } catch (const std::exception& ex) {
    return Fail(std::string("warmup panic: ") + ex.what());
  } catch (...) {
    return Fail("warmup panic: unknown fault");
  }
}

void WarmupSessions(const SessionMap& sessions, const Manifest& manifest, const AuditFunc& audit,
                    const WarmupGuard& guard) {
  if (sessions.empty()) return;
  // SessionMap is ordered by name (byte order).
  JsonArray started;
  for (const auto& [name, s] : sessions) started.Str(name);
  Audit(audit, "inference.warmup_started", JsonObject().Raw("models", started.Text()).Text());

  std::map<std::string, int64_t> durations;
  for (const auto& [name, session] : sessions) {
    auto entry = manifest.Models.find(name);
    if (entry == manifest.Models.end() || !session) continue;
    auto shape = WarmupShapeFor(name, entry->second);
    if (!shape) continue;
    const std::string marker = guard.Marker ? guard.Marker(name) : std::string();
    // The skip check needs a non-empty marker, so without a Marker function no model is skipped as
    // quarantined.
    if (!marker.empty() && guard.Skip && guard.Skip(marker)) {
      Audit(audit, "inference.warmup_failed",
            JsonObject().Str("model", name).Str("error", "warmup skipped: model quarantined").Text());
      continue;
    }
    // The number of values is the product of the dimensions: 1 x 3 x 640 x 640 gives 1,228,800
    // floats. A dimension of 0 or less would count as 1.
    int64_t n = 1;
    for (int64_t d : shape->second)
      if (d > 0) n *= d;
    auto t0 = std::chrono::steady_clock::now();
    // The lambda limits the marker's life to the run itself: it is set just before and gone before
    // the time is taken or anything is audited.
    Result<TensorMap> r = [&] {
      std::optional<crashdump::ModelMarker> running;
      if (!marker.empty()) running.emplace(marker.c_str());
      return RunWithRecover(*session, shape->first, std::vector<float>(static_cast<std::size_t>(n), 0.0f),
                            shape->second);
    }();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Only successful runs get a duration, so a model absent from the final event was skipped or
    // failed.
    if (r) {
      durations[name] = ms;
    } else {
      Audit(audit, "inference.warmup_failed",
            JsonObject().Str("model", name).Str("error", r.error().Text()).Text());
    }
  }
  JsonObject done;
  for (const auto& [name, ms] : durations) done.Int(name, ms);
  Audit(audit, "inference.warmup_done", JsonObject().Raw("durations_ms", done.Text()).Text());
}

}  // namespace fp::inference
