/*
 * Keeps the identity, devices, config, sync state, capabilities and host tags in SQLite. Identity
 * and capabilities are single rows with id 1, written by upsert. The Replace methods swap a whole
 * set inside one transaction and return at the first failing statement, before Commit is reached.
 * Reads treat a missing row as a normal outcome, while errors carry a prefix naming the operation,
 * often with the key or id concerned.
 */
#include "storage/repositories/platform_state.h"

#include "storage/repositories/common.h"

namespace fp::repositories {

using storage::Arg;
using storage::Args;
using storage::NullIfEmpty;
using storage::Row;

// ---------------------------------------------------------------- identity


Result<std::optional<domain::EdgeServer>> IdentityRepo::Get(const Context& ctx) const {
  // A missing row comes back as an empty optional, not as an error, so callers have two things to
  // check: the result and then the optional.
  return storage::QueryOne<domain::EdgeServer>(
      db_, ctx, "identity get",
      "SELECT edge_server_id, name, workspace_id, refresh_token, cindral_base_url, "
      "ferrand_base_url, registered_at FROM identity WHERE id = 1",
      {}, [](const Row& r, domain::EdgeServer& e) {
        // The targets follow the column order of the SELECT; swapping two would put a value in the
        // wrong field.
        return r.Scan(&e.EdgeServerID, &e.Name, &e.WorkspaceID, &e.RefreshToken, &e.CindralBaseURL, &e.FerrandBaseURL,
                      DBTime{&e.RegisteredAt});
      });
}

Status IdentityRepo::Upsert(const Context& ctx, const domain::EdgeServer& e) const {
  // The fixed id 1 makes a second write replace the first, so there is one identity at most. All
  // columns are overwritten, so the caller must pass the full record: an empty RefreshToken would
  // replace a stored one.
  return storage::ExecAs(
      db_, ctx, "identity upsert",
      "INSERT INTO identity (id, edge_server_id, name, workspace_id, refresh_token, cindral_base_url, "
      "ferrand_base_url, registered_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET edge_server_id = excluded.edge_server_id, name = excluded.name, "
      "workspace_id = excluded.workspace_id, refresh_token = excluded.refresh_token, "
      "cindral_base_url = excluded.cindral_base_url, ferrand_base_url = excluded.ferrand_base_url, "
      "registered_at = excluded.registered_at",
      {e.EdgeServerID, e.Name, e.WorkspaceID, e.RefreshToken, e.CindralBaseURL, e.FerrandBaseURL,
       FormatDBTime(OrNow(e.RegisteredAt, *clock_))});
}

// ---------------------------------------------------------------- devices


Status DevicesRepo::Replace(const Context& ctx, const std::vector<domain::Device>& devices) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("devices replace: begin tx", tx.error());
  // Devices are upserted first and the leftovers deleted afterwards. A known device is thus
  // updated in place and keeps the columns not named here, such as its connectivity status; wiping
  // and inserting again would lose them.
  for (const auto& d : devices) {
    // An empty stream URL is stored as NULL and read back as '' through COALESCE. synced_at takes
    // the database's time on both branches, so it moves with each Replace even when the device
    // itself is unchanged.
    auto r = tx->Exec(ctx,
                      "INSERT INTO devices (cindral_device_id, name, kind, stream_url, public_stream_url, "
                      "geolocation_lat, geolocation_lng, geolocation_meta, config_json, enabled, updated_at, synced_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(cindral_device_id) DO UPDATE SET name = excluded.name, kind = excluded.kind, "
                      "stream_url = excluded.stream_url, public_stream_url = excluded.public_stream_url, "
                      "geolocation_lat = excluded.geolocation_lat, geolocation_lng = excluded.geolocation_lng, "
                      "geolocation_meta = excluded.geolocation_meta, config_json = excluded.config_json, "
                      "enabled = excluded.enabled, updated_at = excluded.updated_at, synced_at = CURRENT_TIMESTAMP",
                      {d.ID, d.Name, d.Kind, NullIfEmpty(d.StreamURL), NullIfEmpty(d.PublicStreamURL), d.Geolocation.Lat,
                       d.Geolocation.Lng, JsonOrEmpty(d.Geolocation.MetaJSON), JsonOrEmpty(d.ConfigJSON), d.Enabled,
                       FormatDBTime(OrNow(d.UpdatedAt, *clock_))});
    if (!r) return FailWrap(fmt::format("devices upsert {}", d.ID), r.error());
  }
  if (!devices.empty()) {
    std::string sql = "DELETE FROM devices WHERE cindral_device_id NOT IN (";
    Args ids;
    ids.reserve(devices.size());
    // One placeholder per device: three devices give "NOT IN (?, ?, ?)". The ids are bound as
    // values and not pasted into the text, so quotes in an id cannot change the statement.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      ids.emplace_back(devices[i].ID);
    }
    sql += ")";
    if (auto r = tx->Exec(ctx, sql, ids); !r) return FailWrap("devices tombstone", r.error());
  } else {
    // An empty list means "no devices" and clears the table, so a caller whose fetch failed must
    // not pass an empty vector.
    if (auto r = tx->Exec(ctx, "DELETE FROM devices"); !r) return FailWrap("devices wipe", r.error());
  }
  return tx->Commit();
}

Result<std::vector<domain::Device>> DevicesRepo::Read(const Context& ctx, std::string_view sql,
                                                      const char* prefix) const {
  std::vector<domain::Device> out;
  // Query returns one status for its own errors and for those of the callback; this flag tells
  // them apart afterwards.
  bool scan_failed = false;
  auto st = db_.Query(ctx, sql, {}, [&](const Row& r) -> Status {
    domain::Device d;
    if (auto s = r.Scan(&d.ID, &d.Name, &d.Kind, &d.StreamURL, &d.PublicStreamURL, &d.Geolocation.Lat,
                        &d.Geolocation.Lng, &d.Geolocation.MetaJSON, &d.ConfigJSON, &d.Enabled, DBTime{&d.UpdatedAt},
                        DBTime{&d.SyncedAt});
        !s) {
      scan_failed = true;
      return FailWrap("devices scan", s.error());
    }
    out.push_back(std::move(d));
    return Ok();
  });
  if (!st) {
    // A scan error already carries "devices scan" and gets no second prefix. A failure before the
    // first row gets the caller's prefix, such as "devices list", and one after some rows is
    // passed on unchanged. In each case the rows collected so far are dropped.
    if (scan_failed) return Fail(st.error());
    if (out.empty()) return FailWrap(prefix, st.error());
    return Fail(st.error());
  }
  return out;
}

namespace {
// The column order must match the Scan in Read. COALESCE turns NULL into '' or 0, so a device
// without coordinates reads as 0, 0 and cannot be told from one placed there. The trailing space
// lets callers append WHERE or ORDER BY.
constexpr const char* kDeviceColumns =
    "SELECT cindral_device_id, name, kind, COALESCE(stream_url, ''), COALESCE(public_stream_url, ''), "
    "COALESCE(geolocation_lat, 0), COALESCE(geolocation_lng, 0), geolocation_meta, config_json, enabled, "
    "updated_at, synced_at FROM devices ";
}

Result<std::vector<domain::Device>> DevicesRepo::List(const Context& ctx) const {
  // Being static, the text is built once, on the first call, and outlives the view passed to Read.
  static const std::string sql = std::string(kDeviceColumns) + "ORDER BY name";
  return Read(ctx, sql, "devices list");
}

Result<std::vector<domain::Device>> DevicesRepo::ListEnabled(const Context& ctx) const {
  // Replace stores an empty URL as NULL; the comparison with '' also keeps out rows that hold an
  // empty text.
  static const std::string sql =
      std::string(kDeviceColumns) + "WHERE enabled = 1 AND stream_url IS NOT NULL AND stream_url != '' ORDER BY name";
  return Read(ctx, sql, "devices list enabled");
}

// ---------------------------------------------------------------- config

namespace {

Result<std::map<std::string, std::string>> ReadMap(storage::DB& db, const Context& ctx, std::string_view sql,
                                                   const char* prefix) {
  std::map<std::string, std::string> out;
  auto st = db.Query(ctx, sql, {}, [&](const Row& r) {
    // The first column is the key and the second the value, so the SELECT must name them in that
    // order. If a key comes twice, the row read last wins.
    out[r.Text(0)] = r.Text(1);
    return Ok();
  });
  if (!st) return FailWrap(prefix, st.error());
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> ConfigRepo::All(const Context& ctx) const {
  return ReadMap(db_, ctx, "SELECT key, value FROM config", "config all");
}

Status ConfigRepo::Replace(const Context& ctx, const std::map<std::string, std::string>& kv) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("config replace: begin tx", tx.error());
  // The new map replaces the old one without merging: keys written by Set but absent from kv are
  // gone, and an empty kv leaves the table empty. The wipe becomes lasting only with the Commit at
  // the end.
  if (auto r = tx->Exec(ctx, "DELETE FROM config"); !r) return FailWrap("config wipe", r.error());
  for (const auto& [k, v] : kv) {
    if (auto r = tx->Exec(ctx, "INSERT INTO config (key, value) VALUES (?, ?)", {k, v}); !r)
      return FailWrap(fmt::format("config insert {}", k), r.error());
  }
  return tx->Commit();
}

Status ConfigRepo::Set(const Context& ctx, std::string_view key, std::string_view value) const {
  // Unlike Replace, this touches a single key and leaves the others alone. The label carries the
  // key but not the value.
  return storage::ExecAs(db_, ctx, fmt::format("config set {}", key),
                         "INSERT INTO config (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
                         {key, value});
}

// ---------------------------------------------------------------- sync state

Result<SyncStateRow> SyncStateRepo::Get(const Context& ctx, std::string_view endpoint) const {
  auto row = storage::QueryOne<SyncStateRow>(
      db_, ctx, fmt::format("sync_state get {}", endpoint),
      "SELECT COALESCE(etag, ''), last_success_at, last_attempt_at, COALESCE(last_error, ''), "
      "consecutive_failures FROM sync_state WHERE endpoint = ?",
      {endpoint}, [](const Row& r, SyncStateRow& s) {
        return r.Scan(&s.ETag, DBTime{&s.LastSuccessAt}, DBTime{&s.LastAttemptAt}, &s.LastError,
                      &s.ConsecutiveFailures);
      });
  if (!row) return Fail(row.error());
  // An endpoint without a row gives the struct's defaults and no error, so a first sync can use
  // the result directly.
  SyncStateRow out = row->value_or(SyncStateRow{});
  // The query does not select the endpoint, so it is filled in from the argument, whether or not a
  // row was found.
  out.Endpoint = std::string(endpoint);
  return out;
}

Status SyncStateRepo::RecordSuccess(const Context& ctx, std::string_view endpoint, std::string_view etag) const {
  // A success ends a run of failures: after three failures the counter goes from 3 back to 0 and
  // last_error becomes NULL, which Get reads as ''. The given etag replaces the stored one, even
  // when it is empty.
  return storage::ExecAs(
      db_, ctx, fmt::format("sync_state success {}", endpoint),
      "INSERT INTO sync_state (endpoint, etag, last_success_at, last_attempt_at, consecutive_failures) "
      "VALUES (?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 0) "
      "ON CONFLICT(endpoint) DO UPDATE SET etag = excluded.etag, last_success_at = CURRENT_TIMESTAMP, "
      "last_attempt_at = CURRENT_TIMESTAMP, last_error = NULL, consecutive_failures = 0",
      {endpoint, etag});
}

Status SyncStateRepo::RecordFailure(const Context& ctx, std::string_view endpoint, const Error& cause) const {
  // etag and last_success_at are not in the UPDATE, so they survive a failure. The bare
  // consecutive_failures on the right is the stored value: the first failure inserts 1, the next
  // ones make it 2, then 3.
  return storage::ExecAs(db_, ctx, fmt::format("sync_state failure {}", endpoint),
                         "INSERT INTO sync_state (endpoint, last_attempt_at, last_error, consecutive_failures) "
                         "VALUES (?, CURRENT_TIMESTAMP, ?, 1) "
                         "ON CONFLICT(endpoint) DO UPDATE SET last_attempt_at = CURRENT_TIMESTAMP, "
                         "last_error = excluded.last_error, consecutive_failures = consecutive_failures + 1",
                         {endpoint, cause.Text()});
}

// ---------------------------------------------------------------- capabilities

Result<std::string> CapabilitiesRepo::Get(const Context& ctx) const {
  auto payload = storage::QueryOne<std::string>(db_, ctx, "capabilities get",
                                                "SELECT payload_json FROM host_capabilities WHERE id = 1", {},
                                                [](const Row& r, std::string& p) { return r.Scan(&p); });
  if (!payload) return Fail(payload.error());
  // Without a row the result is an empty string, which is not valid JSON, so callers must check
  // for it before parsing.
  return payload->value_or(std::string());
}

Status CapabilitiesRepo::Set(const Context& ctx, std::string_view payload_json) const {
  // The insert leaves detected_at to the column's default, but an update must set it, or the row
  // would keep the time of the first write.
  return storage::ExecAs(db_, ctx, "capabilities set",
                         "INSERT INTO host_capabilities (id, payload_json) VALUES (1, ?) "
                         "ON CONFLICT(id) DO UPDATE SET payload_json = excluded.payload_json, "
                         "detected_at = CURRENT_TIMESTAMP",
                         {payload_json});
}

// ---------------------------------------------------------------- host tags

Status HostTagsRepo::Replace(const Context& ctx, const std::map<std::string, std::string>& kv,
                             std::string_view source) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return FailWrap("host_tags replace: begin tx", tx.error());
  // Only the tags of this source are removed, so those written under another source stay. An empty
  // kv therefore just clears the one source.
  if (auto r = tx->Exec(ctx, "DELETE FROM host_tags WHERE source = ?", {source}); !r)
    return FailWrap("host_tags wipe", r.error());
  for (const auto& [k, v] : kv) {
    // There is no ON CONFLICT here, so a row that breaks a constraint of the table ends the whole
    // Replace with an error naming its key.
    if (auto r = tx->Exec(ctx, "INSERT INTO host_tags (key, value, source) VALUES (?, ?, ?)", {k, v, source}); !r)
      return FailWrap(fmt::format("host_tags insert {}", k), r.error());
  }
  return tx->Commit();
}

Result<std::map<std::string, std::string>> HostTagsRepo::All(const Context& ctx) const {
  // The source is not selected, so the tags of all sources end up in one map.
  return ReadMap(db_, ctx, "SELECT key, value FROM host_tags", "host_tags all");
}

}  // namespace fp::repositories
