/*
 * Runs one parameterised test over a table of cases. Each case starts from sources that all
 * answer, lets adjust replace some of them, and has the assembled document turned into JSON. The
 * test then compares the exact key order, looks for a leaked refresh token and runs the case's own
 * checks. A new case needs its full key list, because absent keys count as much as values.
 */
#include "httpserver/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fp::httpserver {
namespace {

using OJSON = nlohmann::ordered_json;

// 56 years of 365 days are 20440 days; the 14 leap days from 1972 to 2024 move the date back from
// 2026-01-01 to 2025-12-18.
const SysTime kSynced = SysTime{} + std::chrono::hours(24 * 365 * 56);

StatusSources FullSources() {
  StatusSources s;
  s.Identity = [](const Context&) -> Result<std::optional<domain::EdgeServer>> {
    domain::EdgeServer e;
    e.EdgeServerID = "es-1";
    e.Name = "north gate";
    // A marker the test searches for in the JSON: the identity source hands over the token, and
    // the document must not carry it.
    e.RefreshToken = "secret-refresh";
    return std::optional(e);
  };
  s.Online = [] { return true; };
  s.Revoked = [] { return false; };
  s.Paused = [] { return true; };
  s.LastSyncAt = [](const Context&) -> Result<SysTime> { return kSynced; };
  s.DevicesCount = [](const Context&) -> Result<int64_t> { return 3; };
  s.StorageStatus = [] { return std::optional<std::string>("warning"); };
  s.Cameras = [] { return OJSON::parse(R"({"running":2,"total":3})"); };
  s.Upload = [] { return OJSON::parse(R"({"pending":4})"); };
  s.Inference = [] { return OJSON::parse(R"({"models":["vehicle"]})"); };
  s.Telemetry = [] { return OJSON::parse(R"({"connected":true})"); };
  s.Update = [] { return OJSON::parse(R"({"state":"idle"})"); };
  s.FrameWidthMeters = [] { return 12.5f; };
  return s;
}

Error Unreadable() { return Error("database is locked"); }

struct StatusCase {
  std::string name;
  std::function<void(StatusSources&)> adjust;
  std::vector<std::string> keys;  // the document's keys, in order
  std::function<void(const OJSON&)> check;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // raw bytes.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class StatusDocumentOf : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusDocumentOf, Assembles) {
  StatusSources s = FullSources();
  GetParam().adjust(s);
  OJSON j = ToJSON(AssembleStatus(s, Context::Background()));
  // ordered_json keeps insertion order, so comparing the vectors catches a moved key as well as a
  // missing or extra one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, GetParam().keys);
  EXPECT_EQ(j.dump().find("secret-refresh"), std::string::npos);
  GetParam().check(j);
}

// Holds no revoked key, since that one is written only when true. Defined above the table because
// kStatusCases copies it during start-up, and these initialisers run from top to bottom.
const std::vector<std::string> kAllKeys = {"registered",    "online",         "paused",  "name",
                                           "edge_server_id", "last_sync_at",  "devices_count",
                                           "storage_status", "cameras",       "upload",  "inference",
                                           "telemetry",      "update",        "frame_width_meters"};
// What remains with nothing known: revoked, paused, the server id and the frame width disappear,
// while the other keys stay with false, empty, zero or null values.
const std::vector<std::string> kBareKeys = {"registered", "online",    "name",      "last_sync_at",
                                            "devices_count", "storage_status", "cameras", "upload",
                                            "inference",  "telemetry", "update"};

const StatusCase kStatusCases[] = {
    {"EverySourceAnswers", [](StatusSources&) {}, kAllKeys,
     [](const OJSON& j) {
       EXPECT_EQ(j["registered"], true);
       EXPECT_EQ(j["online"], true);
       EXPECT_EQ(j["paused"], true);
       EXPECT_EQ(j["name"], "north gate");
       EXPECT_EQ(j["edge_server_id"], "es-1");
       // The first 19 characters end at the seconds, so a fraction or zone suffix does not matter.
       EXPECT_EQ(j["last_sync_at"].get<std::string>().substr(0, 19), "2025-12-18T00:00:00");
       EXPECT_EQ(j["devices_count"], 3);
       EXPECT_EQ(j["storage_status"], "warning");
       EXPECT_EQ(j["cameras"], OJSON::parse(R"({"running":2,"total":3})"));
       EXPECT_EQ(j["upload"], OJSON::parse(R"({"pending":4})"));
       EXPECT_EQ(j["inference"], OJSON::parse(R"({"models":["vehicle"]})"));
       EXPECT_EQ(j["telemetry"], OJSON::parse(R"({"connected":true})"));
       EXPECT_EQ(j["update"], OJSON::parse(R"({"state":"idle"})"));
       // 12.5 is exact in binary, so passing through float changes nothing.
       EXPECT_EQ(j["frame_width_meters"], 12.5);
     }},
    {"NoSourceAtAll", [](StatusSources& s) { s = StatusSources{}; }, kBareKeys,
     [](const OJSON& j) {
       EXPECT_EQ(j["registered"], false);
       EXPECT_EQ(j["online"], false);
       EXPECT_EQ(j["name"], "");
       EXPECT_EQ(j["last_sync_at"], "0001-01-01T00:00:00Z");
       EXPECT_EQ(j["devices_count"], 0);
       EXPECT_EQ(j["storage_status"], "");
       EXPECT_TRUE(j["cameras"].is_null());
       EXPECT_TRUE(j["upload"].is_null());
       // Unlike the other subsystem records, an absent inference record is written as an object
       // with null models.
       EXPECT_EQ(j["inference"], OJSON::parse(R"({"models":null})"));
       EXPECT_TRUE(j["telemetry"].is_null());
       EXPECT_TRUE(j["update"].is_null());
     }},
    {"NotEnrolled",
     [](StatusSources& s) {
       // A successful read that finds no identity, as opposed to the failed read in the last case.
       // The false pause and zero width below drop their keys too.
       s.Identity = [](const Context&) -> Result<std::optional<domain::EdgeServer>> { return std::nullopt; };
       s.Paused = [] { return false; };
       s.FrameWidthMeters = [] { return 0.0f; };
     },
     {"registered", "online", "name", "last_sync_at", "devices_count", "storage_status", "cameras", "upload",
      "inference", "telemetry", "update"},
     [](const OJSON& j) {
       EXPECT_EQ(j["registered"], false);
       EXPECT_EQ(j["name"], "");
     }},
    {"RevokedCredential", [](StatusSources& s) { s.Revoked = [] { return true; }; },
     {"registered", "online", "revoked", "paused", "name", "edge_server_id", "last_sync_at", "devices_count",
      "storage_status", "cameras", "upload", "inference", "telemetry", "update", "frame_width_meters"},
     [](const OJSON& j) { EXPECT_EQ(j["revoked"], true); }},
    {"UnreadableStoreLeavesItsMembersUnknown",
     [](StatusSources& s) {
       s.Identity = [](const Context&) -> Result<std::optional<domain::EdgeServer>> { return Fail(Unreadable()); };
       s.LastSyncAt = [](const Context&) -> Result<SysTime> { return Fail(Unreadable()); };
       s.DevicesCount = [](const Context&) -> Result<int64_t> { return Fail(Unreadable()); };
       // This source has no error to return; an empty optional is its way to say not known.
       s.StorageStatus = [] { return std::optional<std::string>(); };
     },
     {"registered", "online", "paused", "name", "last_sync_at", "devices_count", "storage_status", "cameras", "upload",
      "inference", "telemetry", "update", "frame_width_meters"},
     [](const OJSON& j) {
       EXPECT_EQ(j["registered"], false);
       EXPECT_EQ(j["last_sync_at"], "0001-01-01T00:00:00Z");
       EXPECT_EQ(j["devices_count"], 0);
       EXPECT_EQ(j["storage_status"], "");
       // What still reads is shown.
       EXPECT_EQ(j["online"], true);
       EXPECT_EQ(j["cameras"]["total"], 3);
     }},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique;
// the case name goes in unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, StatusDocumentOf, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fp::httpserver
