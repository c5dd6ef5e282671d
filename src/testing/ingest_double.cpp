/*
 * Serves event uploads through an HttpDouble whose route hands each matching POST to Receive.
 * Receive has ReadEventUpload check the request, chooses the answer, and appends the outcome to
 * the log that Uploads, Acked and WaitForUploads read. Handlers run on server threads while tests
 * read or script from their own, so the key, the script and the log share one mutex, and each new
 * entry wakes the waiters.
 */
#include "testing/ingest_double.h"

#include <regex>

namespace fp::testing {

Result<std::unique_ptr<IngestDouble>> IngestDouble::Start(Options opts) {
  auto http = HttpDouble::Start(HttpDouble::Options{.TLS = opts.TLS});
  if (!http) return Fail(http.error());
  std::unique_ptr<IngestDouble> d(new IngestDouble());
  d->http_ = std::move(*http);
  d->api_key_ = std::move(opts.APIKey);
  IngestDouble* self = d.get();
  // Installed last, so the key is in place before any request can reach Receive. Capturing the raw
  // pointer works because returning the unique_ptr moves ownership, not the object.
  d->http_->Handle("POST", kEvents, [self](const RecordedRequest& r) { return self->Receive(r); });
  return d;
}

void IngestDouble::Script(std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  // Appends, so answers left over from an earlier call are still served first.
  for (auto& r : replies) script_.push_back(std::move(r));
}

void IngestDouble::SetAPIKey(std::string key) {
  std::lock_guard lk(mu_);
  // An empty key turns the Authorization check off for later uploads.
  api_key_ = std::move(key);
}

Result<std::pair<std::vector<FormPart>, nlohmann::json>> ReadEventUpload(const RecordedRequest& r) {
  auto boundary = BoundaryOf(r.Header("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  auto parts = ParseMultipart(r.Body, *boundary);
  if (!parts) return Fail(parts.error());
  // Guards the fixed positions below: part 0 is the metadata, part 1 the snapshot, and crops start
  // at 2.
  if (parts->size() < 2) return Fail("fewer than two parts");
  const FormPart& meta = (*parts)[0];
  if (meta.Name != "metadata" || meta.FileName != "metadata.json") return Fail("first part is not metadata.json");
  if (meta.Header("Content-Type") != "application/json") return Fail("metadata content type");
  if (meta.Header("Content-Encoding") != "gzip") return Fail("metadata not gzip");
  auto plain = Gunzip(meta.Body);
  if (!plain) return Fail(plain.error());
  // With exceptions turned off, bad JSON comes back as a discarded value and is refused like any
  // other fault.
  auto doc = nlohmann::json::parse(*plain, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("metadata is not a JSON object");
  for (const char* key : {"agent", "captured_at", "device_id", "event_id", "kind", "payload", "schema_version"}) {
    if (!doc.contains(key)) return Fail(std::string("metadata without ") + key);
  }
  // Together with the loop above this demands exactly the seven listed keys.
  if (doc.size() != 7) return Fail("metadata with extra keys");
  if (doc["event_id"] != r.Header("X-Event-Id")) return Fail("metadata event_id differs from X-Event-Id");
  const FormPart& snap = (*parts)[1];
  if (snap.Name != "snapshot" || snap.FileName != "snapshot.jpg" || snap.Header("Content-Type") != "image/jpeg") {
    return Fail("second part is not snapshot.jpg");
  }
  // Accepts "crop.jpg" and "crop-left_2.jpg", but not "crop-.jpg" or "crop-A.jpg".
  static const std::regex kCrop("crop(-[a-z0-9_]+)?\\.jpg");
  for (std::size_t i = 2; i < parts->size(); ++i) {
    const FormPart& c = (*parts)[i];
    if (c.Name != "crop" || !std::regex_match(c.FileName, kCrop) || c.Header("Content-Type") != "image/jpeg") {
      return Fail("bad crop part " + c.FileName);
    }
    if (c.Body.empty()) return Fail("empty crop part");
  }
  return std::make_pair(std::move(*parts), std::move(doc));
}

Reply IngestDouble::Receive(const RecordedRequest& r) {
  Upload u;
  u.EventID = r.Header("X-Event-Id");
  u.Request = r;
  u.At = r.At;
  Reply reply;
  // Done before the lock is taken, so a large upload does not block other handlers or readers.
  auto read = ReadEventUpload(r);
  std::lock_guard lk(mu_);
  if (!read) {
    u.Invalid = read.error().Text();
    reply = Reply::JSON(400, R"({"error":"bad upload"})");
  } else {
    u.Parts = std::move(read->first);
    u.Metadata = std::move(read->second);
    // A malformed upload gets 400 before the key is looked at, and neither 400 nor 401 uses up a
    // scripted answer. With 503 scripted, a bad upload followed by two good ones gets 400, 503,
    // 200.
    if (!api_key_.empty() && r.Header("Authorization") != "Bearer " + api_key_) {
      reply = Reply::JSON(401, R"({"error":"unauthorized"})");
    } else if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else {
      reply = Reply::JSON(200, R"({"ok":true})");
    }
  }
  u.Answered = reply.Status;
  // Logged before the reply goes back, so a waiter can wake while the client is still waiting for
  // its answer.
  uploads_.push_back(std::move(u));
  cv_.notify_all();
  return reply;
}

std::vector<IngestDouble::Upload> IngestDouble::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

std::vector<std::string> IngestDouble::Acked() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& u : uploads_) {
    // A 409 counts as accepted. One event answered 503, 200 and then 409 is listed twice.
    if ((u.Answered >= 200 && u.Answered < 300) || u.Answered == 409) out.push_back(u.EventID);
  }
  return out;
}

bool IngestDouble::WaitForUploads(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Refused uploads count towards n as well. The result is false if the timeout passes first.
  return cv_.wait_for(lk, timeout, [&] { return uploads_.size() >= n; });
}

}  // namespace fp::testing
