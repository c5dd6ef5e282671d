/*
 * Holds the SQL that builds the state database step by step and the SQL that takes each step back.
 * The scripts are compile-time text in one table, ordered by version, which All hands out whole
 * and Latest reads for the newest number. Each up script builds on the schema left by those before
 * it: version 9 alters the events table of version 8, and version 16 alters the devices table of
 * version 2. The down scripts therefore have to run from the newest to the oldest. Join and View
 * assemble the two scripts that share one table definition.
 */
#include "storage/migrations/migrations.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace fp::migrations {
namespace {

// The pieces joined into one text at compile time, for the migrations that
// must repeat one table definition to the letter.
template <std::size_t... N>
constexpr auto Join(const char (&... parts)[N]) {
  // Each N counts its literal's terminating null. The sum less the number of pieces is the length
  // of the joined text, and the last 1 makes room for a single terminator. Joining "ab" and "cde"
  // gives 3 + 4 - 2 + 1 = 6: five characters and the null. The empty braces fill the array with
  // zeros, so the terminator is there without being written.
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  // The next free position, shared by all the calls to put. The fold over the comma operator below
  // runs from left to right, so the pieces land in the order of the arguments.
  std::size_t at = 0;
  // Appends one piece, where n is the size of its array and not the length of its text. Both at
  // and out are captured by reference, so each call continues where the previous one stopped.
  auto put = [&](const char* p, std::size_t n) {
    // Stops one short of n to leave out the piece's own null. For "ab", n is 3 and i takes the
    // values 0 and 1. A null copied into the middle would end the SQL there, because SQLite reads
    // a statement text only up to its first null, and the pieces after it would be silently
    // ignored.
    for (std::size_t i = 0; i + 1 < n; ++i) out[at++] = p[i];
  };
  (put(parts, N), ...);
  // Here at equals the size of the array less one, so the last element still holds its initial
  // zero.
  return out;
}

// Turns a joined array into the view type that Migration stores. The view borrows the characters,
// so the array has to outlive it. Both arrays passed here are constants at namespace scope and
// last as long as the program; a view of a temporary result of Join would be left dangling.
template <std::size_t N>
constexpr std::string_view View(const std::array<char, N>& text) {
  // The length leaves out the terminator, so a script made by Join has the same form as one
  // written as a plain literal, whose view does not count the null either. For the array of six
  // above, the view has length 5.
  return {text.data(), N - 1};
}

// The columns of the devices table as the second migration made it; the
// down step of the sixteenth builds that table again.
constexpr char kDevicesV2Columns[] = R"sql( (
  cindral_device_id TEXT PRIMARY KEY,
  name              TEXT NOT NULL,
  kind              TEXT NOT NULL,
  stream_url        TEXT,
  public_stream_url TEXT,
  geolocation_lat   REAL,
  geolocation_lng   REAL,
  geolocation_meta  TEXT NOT NULL DEFAULT '{}',
  config_json       TEXT NOT NULL DEFAULT '{}',
  enabled           INTEGER NOT NULL DEFAULT 1,
  updated_at        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  synced_at         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// The up script of version 2. The shared column text begins with a space and an opening
// parenthesis, so it can follow the table name directly, and it ends with the closing parenthesis,
// a semicolon and a newline, so the index statement can follow it. Changing the column text
// changes this script and the down script of version 16 together, which keeps a database that was
// taken back to version 15 equal to one that was only ever brought up to it.
constexpr auto kDevicesUp = Join("\nCREATE TABLE devices", kDevicesV2Columns,
                                 "CREATE INDEX idx_devices_enabled ON devices(enabled);\n");

// The down script of version 16 removes the three connectivity columns by rebuilding devices. The
// order matters: the new table is filled before the old one is dropped, and the rename needs the
// name devices to be free. Naming the twelve columns on both sides keeps the stored updated_at and
// synced_at instead of taking the current time, and leaves the connectivity values behind. The
// index is created after the rename, so that its stored text names devices just as version 2 wrote
// it.
constexpr auto kCameraHealthDown = Join(R"sql(
DROP INDEX IF EXISTS idx_cqe_device_at;
DROP TABLE camera_quality_events;
CREATE TABLE devices_old)sql",
                                        kDevicesV2Columns,
                                        R"sql(INSERT INTO devices_old (cindral_device_id, name, kind, stream_url, public_stream_url, geolocation_lat,
                         geolocation_lng, geolocation_meta, config_json, enabled, updated_at, synced_at)
  SELECT cindral_device_id, name, kind, stream_url, public_stream_url, geolocation_lat,
         geolocation_lng, geolocation_meta, config_json, enabled, updated_at, synced_at FROM devices;
DROP INDEX IF EXISTS idx_devices_enabled;
DROP TABLE devices;
ALTER TABLE devices_old RENAME TO devices;
CREATE INDEX idx_devices_enabled ON devices(enabled);
)sql");

// Entry i holds version i + 1, and a new migration goes at the end with the array size raised. A
// size larger than the number of entries would compile and leave a last entry with version 0 and
// empty scripts. Added NOT NULL columns need a default, because SQLite refuses them otherwise.
// Down scripts undo their steps in reverse: versions 9 and 10 drop the index before the column it
// uses, since SQLite will not drop an indexed column, and version 17 drops entity_observations
// before the entities table it references.
constexpr std::array<Migration, 24> kMigrations = {{
    {1, "initial",
     R"sql(
CREATE TABLE identity (
  id               INTEGER PRIMARY KEY CHECK (id = 1),
  edge_server_id   TEXT NOT NULL,
  name             TEXT NOT NULL,
  workspace_id     TEXT NOT NULL,
  api_key          TEXT NOT NULL,
  cindral_base_url TEXT NOT NULL,
  ferrand_base_url TEXT NOT NULL,
  registered_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
     R"sql(
DROP TABLE identity;
)sql"},
    {2, "devices",
     View(kDevicesUp),
     R"sql(
DROP INDEX IF EXISTS idx_devices_enabled;
DROP TABLE devices;
)sql"},
    {3, "config",
     R"sql(
CREATE TABLE config (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
     R"sql(
DROP TABLE config;
)sql"},
    {4, "sync_state",
     R"sql(
CREATE TABLE sync_state (
  endpoint             TEXT PRIMARY KEY,
  etag                 TEXT,
  last_success_at      DATETIME,
  last_attempt_at      DATETIME,
  last_error           TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0
);
)sql",
     R"sql(
DROP TABLE sync_state;
)sql"},
    {5, "health",
     R"sql(
CREATE TABLE health_samples (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  sampled_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  target     TEXT NOT NULL,
  success    INTEGER NOT NULL,
  rtt_ms     INTEGER
);
CREATE INDEX idx_health_sampled_at ON health_samples(sampled_at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_health_sampled_at;
DROP TABLE health_samples;
)sql"},
    {6, "audit",
     R"sql(
CREATE TABLE audit_log (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  occurred_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  kind         TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_audit_kind_occurred ON audit_log(kind, occurred_at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_audit_kind_occurred;
DROP TABLE audit_log;
)sql"},
    {7, "capabilities",
     R"sql(
CREATE TABLE host_capabilities (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  detected_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  payload_json TEXT NOT NULL
);
CREATE TABLE host_tags (
  key    TEXT PRIMARY KEY,
  value  TEXT NOT NULL,
  source TEXT NOT NULL
);
)sql",
     R"sql(
DROP TABLE host_tags;
DROP TABLE host_capabilities;
)sql"},
    {8, "events",
     R"sql(
CREATE TABLE events (
  id              TEXT PRIMARY KEY,
  device_id       TEXT NOT NULL,
  captured_at     DATETIME NOT NULL,
  kind            TEXT NOT NULL,
  payload_json    TEXT NOT NULL,
  blob_dir        TEXT,
  blob_bytes      INTEGER NOT NULL DEFAULT 0,
  status          TEXT NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  last_error      TEXT,
  last_attempt_at DATETIME,
  sent_at         DATETIME,
  created_at      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_events_status ON events(status, captured_at);
CREATE INDEX idx_events_device ON events(device_id, captured_at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_events_device;
DROP INDEX IF EXISTS idx_events_status;
DROP TABLE events;
)sql"},
    {9, "event_retry",
     R"sql(
ALTER TABLE events ADD COLUMN next_retry_at DATETIME;
CREATE INDEX idx_events_drainable ON events(status, next_retry_at, captured_at) WHERE status = 'pending';
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_events_drainable;
ALTER TABLE events DROP COLUMN next_retry_at;
)sql"},
    {10, "event_dedup",
     R"sql(
ALTER TABLE events ADD COLUMN dedup_key TEXT;
CREATE INDEX idx_events_dedup ON events(device_id, kind, dedup_key, captured_at) WHERE dedup_key IS NOT NULL;
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_events_dedup;
ALTER TABLE events DROP COLUMN dedup_key;
)sql"},
    {11, "speedtest",
     R"sql(
CREATE TABLE speedtest_results (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  at            DATETIME NOT NULL,
  download_mbps REAL NOT NULL DEFAULT 0,
  upload_mbps   REAL NOT NULL DEFAULT 0,
  latency_ms    REAL NOT NULL DEFAULT 0,
  jitter_ms     REAL NOT NULL DEFAULT 0,
  server_name   TEXT,
  server_loc    TEXT,
  trigger       TEXT NOT NULL DEFAULT 'schedule',
  err           TEXT
);
CREATE INDEX idx_speedtest_at ON speedtest_results(at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_speedtest_at;
DROP TABLE speedtest_results;
)sql"},
    {12, "camera_tuning",
     R"sql(
CREATE TABLE camera_observation_stats (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id      TEXT NOT NULL,
  observed_at    INTEGER NOT NULL,
  detector       TEXT NOT NULL,
  sample_count   INTEGER NOT NULL,
  score_p10      REAL NOT NULL,
  score_p50      REAL NOT NULL,
  score_p95      REAL NOT NULL,
  invalid_rate   REAL NOT NULL DEFAULT 0,
  dedup_rate     REAL NOT NULL DEFAULT 0,
  motion_p50_iou REAL NOT NULL DEFAULT 0,
  fps_observed   REAL NOT NULL DEFAULT 0
);
CREATE INDEX idx_cos_device_at ON camera_observation_stats(device_id, observed_at DESC);
CREATE TABLE camera_tuning (
  device_id         TEXT PRIMARY KEY,
  locked            INTEGER NOT NULL DEFAULT 0,
  coco_threshold    REAL NOT NULL DEFAULT 0.25,
  plate_threshold   REAL NOT NULL DEFAULT 0.5,
  scrfd_threshold   REAL NOT NULL DEFAULT 0.5,
  stacker_iou       REAL NOT NULL DEFAULT 0.3,
  stacker_window_ms INTEGER NOT NULL DEFAULT 1500,
  plate_window_ms   INTEGER NOT NULL DEFAULT 2000,
  updated_at        INTEGER NOT NULL,
  updated_reason    TEXT NOT NULL DEFAULT 'default'
);
CREATE TABLE camera_tuning_history (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id    TEXT NOT NULL,
  evaluated_at INTEGER NOT NULL,
  inputs_json  TEXT NOT NULL,
  before_json  TEXT NOT NULL,
  after_json   TEXT NOT NULL,
  rules_fired  TEXT NOT NULL
);
CREATE INDEX idx_cth_device_at ON camera_tuning_history(device_id, evaluated_at DESC);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_cth_device_at;
DROP TABLE camera_tuning_history;
DROP TABLE camera_tuning;
DROP INDEX IF EXISTS idx_cos_device_at;
DROP TABLE camera_observation_stats;
)sql"},
    {13, "camera_bandit",
     R"sql(
CREATE TABLE camera_bandit_posteriors (
  device_id  TEXT NOT NULL,
  knob       TEXT NOT NULL,
  arm_value  REAL NOT NULL,
  alpha      REAL NOT NULL DEFAULT 1.0,
  beta       REAL NOT NULL DEFAULT 1.0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, knob, arm_value)
);
CREATE TABLE camera_bandit_rewards (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id        TEXT NOT NULL,
  epoch_start      INTEGER NOT NULL,
  epoch_end        INTEGER NOT NULL,
  knob_values_json TEXT NOT NULL,
  reward           REAL NOT NULL,
  sub_signals_json TEXT NOT NULL,
  success          INTEGER NOT NULL
);
CREATE INDEX idx_cbr_device_epoch ON camera_bandit_rewards(device_id, epoch_start DESC);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_cbr_device_epoch;
DROP TABLE camera_bandit_rewards;
DROP TABLE camera_bandit_posteriors;
)sql"},
    {14, "camera_policy",
     R"sql(
ALTER TABLE camera_tuning ADD COLUMN policy TEXT NOT NULL DEFAULT 'rules';
)sql",
     R"sql(
ALTER TABLE camera_tuning DROP COLUMN policy;
)sql"},
    {15, "camera_tuning_server",
     R"sql(
CREATE TABLE camera_tuning_server (
  device_id          TEXT PRIMARY KEY,
  cluster_id         TEXT,
  cluster_confidence REAL,
  recommended_json   TEXT NOT NULL,
  rationale          TEXT,
  received_at        INTEGER NOT NULL,
  expires_at         INTEGER NOT NULL,
  dismissed_until    INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_cts_expires_at ON camera_tuning_server(expires_at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_cts_expires_at;
DROP TABLE camera_tuning_server;
)sql"},
    {16, "camera_health",
     R"sql(
ALTER TABLE devices ADD COLUMN connectivity_status TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE devices ADD COLUMN connectivity_last_probe_at INTEGER;
ALTER TABLE devices ADD COLUMN connectivity_consec_failures INTEGER NOT NULL DEFAULT 0;
CREATE TABLE camera_quality_events (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id   TEXT NOT NULL,
  metric      TEXT NOT NULL,
  state       TEXT NOT NULL,
  at          INTEGER NOT NULL,
  detail_json TEXT
);
CREATE INDEX idx_cqe_device_at ON camera_quality_events(device_id, at DESC);
)sql",
     View(kCameraHealthDown)},
    {17, "entities",
     R"sql(
CREATE TABLE entities (
  id           TEXT PRIMARY KEY,
  device_id    TEXT NOT NULL,
  kind         TEXT NOT NULL,
  first_seen   DATETIME NOT NULL,
  last_seen    DATETIME NOT NULL,
  trajectory_n INTEGER NOT NULL DEFAULT 0,
  payload_json TEXT NOT NULL,
  event_id     TEXT,
  created_at   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_entities_device_last_seen ON entities(device_id, last_seen);
CREATE INDEX idx_entities_kind_last_seen ON entities(kind, last_seen);
CREATE INDEX idx_entities_event ON entities(event_id) WHERE event_id IS NOT NULL;
CREATE TABLE entity_observations (
  entity_id   TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  role        TEXT NOT NULL,
  source      TEXT NOT NULL,
  observed_at DATETIME NOT NULL,
  bbox_x      REAL NOT NULL,
  bbox_y      REAL NOT NULL,
  bbox_w      REAL NOT NULL,
  bbox_h      REAL NOT NULL,
  score       REAL NOT NULL,
  meta_json   TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (entity_id, role)
);
CREATE INDEX idx_entity_obs_role ON entity_observations(role, observed_at);
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_entity_obs_role;
DROP TABLE entity_observations;
DROP INDEX IF EXISTS idx_entities_event;
DROP INDEX IF EXISTS idx_entities_kind_last_seen;
DROP INDEX IF EXISTS idx_entities_device_last_seen;
DROP TABLE entities;
)sql"},
    {18, "camera_motion",
     R"sql(
ALTER TABLE camera_observation_stats ADD COLUMN motion_speed_p50 REAL NOT NULL DEFAULT 0;
ALTER TABLE camera_observation_stats ADD COLUMN motion_speed_p95 REAL NOT NULL DEFAULT 0;
ALTER TABLE camera_tuning ADD COLUMN scene_profile TEXT NOT NULL DEFAULT 'unknown';
)sql",
     // A real down step: leaving the columns would make the next up fail
     // with "duplicate column name".
     R"sql(
ALTER TABLE camera_tuning DROP COLUMN scene_profile;
ALTER TABLE camera_observation_stats DROP COLUMN motion_speed_p95;
ALTER TABLE camera_observation_stats DROP COLUMN motion_speed_p50;
)sql"},
    {19, "identity_refresh_token",
     R"sql(
ALTER TABLE identity RENAME COLUMN api_key TO refresh_token;
)sql",
     R"sql(
ALTER TABLE identity RENAME COLUMN refresh_token TO api_key;
)sql"},
    {20, "camera_motion_masks",
     R"sql(
CREATE TABLE IF NOT EXISTS camera_motion_masks (
  device_id  TEXT NOT NULL,
  stream     TEXT NOT NULL DEFAULT '',
  masks_json TEXT NOT NULL DEFAULT '[]',
  source     TEXT NOT NULL DEFAULT 'cindral',
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_id, stream)
);
)sql",
     R"sql(
DROP TABLE IF EXISTS camera_motion_masks;
)sql"},
    {21, "camera_motion_mask_suggestions",
     R"sql(
CREATE TABLE IF NOT EXISTS camera_motion_mask_suggestions (
  device_id  TEXT NOT NULL,
  stream     TEXT NOT NULL DEFAULT '',
  masks_json TEXT NOT NULL DEFAULT '[]',
  stats_json TEXT NOT NULL DEFAULT '{}',
  derived_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_id, stream)
);
)sql",
     R"sql(
DROP TABLE IF EXISTS camera_motion_mask_suggestions;
)sql"},
    // The claim orders pending events by kind priority, then capture time.
    // This index holds exactly that order (with the priority written as the
    // claim writes it), so a claim reads the first due row instead of
    // sorting the whole backlog.
    {22, "event_claim_order",
     R"sql(
CREATE INDEX idx_events_claim ON events(status,
  (CASE kind WHEN 'plate' THEN 4 WHEN 'vehicle' THEN 3 WHEN 'person' THEN 2 ELSE 1 END) DESC,
  captured_at ASC) WHERE status = 'pending';
)sql",
     R"sql(
DROP INDEX IF EXISTS idx_events_claim;
)sql"},
    // The motion gate's knobs are stored with the others, so the ones the
    // bandit picks survive a restart; rows from before get the defaults.
    {23, "camera_tuning_motion_knobs",
     R"sql(
ALTER TABLE camera_tuning ADD COLUMN motion_threshold REAL NOT NULL DEFAULT 25;
ALTER TABLE camera_tuning ADD COLUMN motion_min_area_frac REAL NOT NULL DEFAULT 0.0015;
ALTER TABLE camera_tuning ADD COLUMN motion_stationary_window_ms INTEGER NOT NULL DEFAULT 2000;
)sql",
     R"sql(
ALTER TABLE camera_tuning DROP COLUMN motion_stationary_window_ms;
ALTER TABLE camera_tuning DROP COLUMN motion_min_area_frac;
ALTER TABLE camera_tuning DROP COLUMN motion_threshold;
)sql"},
    // The newest reward each camera's bandit posteriors took, so a restart
    // never counts it again.
    {24, "camera_bandit_applied",
     R"sql(
CREATE TABLE camera_bandit_applied (
  device_id   TEXT PRIMARY KEY,
  epoch_start INTEGER NOT NULL,
  reward_id   INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL
);
)sql",
     R"sql(
DROP TABLE camera_bandit_applied;
)sql"},
}};

}  // namespace

// Returns a view of the constant table, so nothing is copied or freed and the span stays valid for
// the whole run of the program. Version v is at index v - 1: version 16, for example, is at index
// 15. The table is never empty, and its entries point at text that lives equally long, so a caller
// may keep single entries too.
std::span<const Migration> All() { return kMigrations; }
// Takes the number from the last entry, so appending a migration raises it without another edit
// here. This holds only while the table is in ascending order: an entry added anywhere but at the
// end would leave the result too low. A database at version 15 has 24 - 15 = 9 migrations still to
// run.
int Latest() { return kMigrations.back().Version; }

}  // namespace fp::migrations
