/*
 * Pins the JSON form of a capability document in both directions: the exact text a record is
 * encoded to, and what a parsed document is read as. FullDocument supplies a filled record for the
 * encoding and round-trip tests, while default-constructed records cover the empty side.
 * DecodeError turns a thrown decoding failure into text, so the rejection test can compare
 * messages without catching exceptions itself.
 */
#include "domain/capability.h"
#include "domain/capability_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fp::domain {
namespace {

CapabilityPayload FullDocument() {
  CapabilityPayload p;
  p.Agent = {"1.2.3", "abcdef0", "2026-12-15T20:00:00Z"};
  p.Hostname = "edge-7";
  p.MachineID = "m1";
  p.OS = {"linux", "amd64", "6.1.0", "debian", "12"};
  p.CPU = {"Xeon", "GenuineIntel", 4, 8, 2400};
  p.RAMMB = 16000;
  // Disks and HWAccels get explicit vectors because these two fields tell an absent list from an
  // empty one.
  p.Disks = std::vector<DiskInfo>{{"/", 100, 40}};
  p.Network = {{"eth0", "10.0.0.5", "02:fc:00:00:00:01", 1500, true}};
  GPUInfo full{"nvidia", "T4", 16384, "535.1", "12.2", {"fp16", "int8"}, "0000:01:00.0", 12.5, 61, 2048};
  // Empty strings, an empty feature list and zero numbers: of this entry the encoder writes vendor
  // and model alone, while the full entry beside it shows the other keys present.
  GPUInfo bare{"intel", "UHD", 0, "", "", {}, "", 0, 0, 0};
  p.GPUs = {full, bare};
  p.HWAccels = std::vector<std::string>{"vaapi"};
  p.Container = {true, "docker"};
  return p;
}

TEST(Capability, EncodesEveryKeyInOrderAndLeavesOutEmptyGPUKeys) {
  // The comparison is of text, so moving a key fails it even though the JSON would mean the same.
  EXPECT_EQ(MarshalCapabilities(FullDocument()),
            R"({"agent":{"version":"1.2.3","build_commit":"abcdef0","build_time":"2026-12-15T20:00:00Z"},)"
            R"("hostname":"edge-7","machine_id":"m1",)"
            R"("os":{"type":"linux","arch":"amd64","kernel":"6.1.0","distro":"debian","distro_version":"12"},)"
            R"("cpu":{"model":"Xeon","vendor":"GenuineIntel","cores":4,"threads":8,"base_mhz":2400},)"
            R"("ram_mb":16000,"disks":[{"mount":"/","total_mb":100,"free_mb":40}],)"
            R"("network":[{"name":"eth0","ip":"10.0.0.5","mac":"02:fc:00:00:00:01","mtu":1500,"link_up":true}],)"
            R"("gpus":[{"vendor":"nvidia","model":"T4","vram_mb":16384,"driver_version":"535.1",)"
            R"("cuda_version":"12.2","features":["fp16","int8"],"pci_bdf":"0000:01:00.0",)"
            R"("utilization_pct":12.5,"temp_c":61,"vram_used_mb":2048},{"vendor":"intel","model":"UHD"}],)"
            R"("hwaccels":["vaapi"],"container":{"in_container":true,"runtime":"docker"}})");
}

TEST(Capability, EncodesAbsentListsAsNullAndLeavesOutEmptyRuntime) {
  CapabilityPayload p;
  // Unset lists differ by field: disks and hwaccels become null, network and gpus become []. An
  // empty runtime loses its key, but a false in_container is still written.
  EXPECT_EQ(MarshalCapabilities(p),
            R"({"agent":{"version":"","build_commit":"","build_time":""},"hostname":"","machine_id":"",)"
            R"("os":{"type":"","arch":"","kernel":"","distro":"","distro_version":""},)"
            R"("cpu":{"model":"","vendor":"","cores":0,"threads":0,"base_mhz":0},"ram_mb":0,"disks":null,)"
            R"("network":[],"gpus":[],"hwaccels":null,"container":{"in_container":false}})");
}

TEST(Capability, DecodesWhatItEncodes) {
  const CapabilityPayload p = FullDocument();
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.get<CapabilityPayload>(), p);
  // A default record passes through null for its two absent lists, which must come back absent
  // rather than empty.
  EXPECT_EQ(nlohmann::ordered_json(CapabilityPayload{}).get<CapabilityPayload>(), CapabilityPayload{});
}

TEST(Capability, DecodingKeepsZeroValuesForMissingKeysAndNull) {
  auto j = nlohmann::ordered_json::parse(
      R"({"hostname":"h","os":{"kernel":null},"disks":null,"network":null,"gpus":[{"model":"m"}],)"
      R"("hwaccels":null,"container":{}})");
  auto p = j.get<CapabilityPayload>();
  CapabilityPayload want;
  want.Hostname = "h";
  GPUInfo gpu;
  gpu.Model = "m";
  want.GPUs = {gpu};
  EXPECT_EQ(p, want);

  // An empty array is a present list, so it must not read as the absent one that null gives above.
  auto lists = nlohmann::ordered_json::parse(R"({"disks":[],"hwaccels":[]})").get<CapabilityPayload>();
  EXPECT_EQ(lists.Disks, std::vector<DiskInfo>{});
  EXPECT_EQ(lists.HWAccels, std::vector<std::string>{});
}

// The error text of decoding text as a document; empty when it decodes.
std::string DecodeError(const char* text) {
  try {
    (void)nlohmann::ordered_json::parse(text).get<CapabilityPayload>();
  } catch (const std::exception& e) {
    // Malformed JSON would end up here too, so a text meant to test types has to parse.
    return e.what();
  }
  return "";
}

TEST(Capability, DecodingRejectsWrongTypes) {
  // A record that is not a JSON object is named in the error.
  const std::pair<const char*, const char*> not_objects[] = {
      {R"([])", "CapabilityPayload"},
      {R"({"agent":"x"})", "AgentInfo"},
      {R"({"os":1})", "OSInfo"},
      {R"({"cpu":true})", "CPUInfo"},
      {R"({"disks":[1]})", "DiskInfo"},
      {R"({"network":["eth0"]})", "NetIfaceInfo"},
      {R"({"gpus":[[]]})", "GPUInfo"},
      {R"({"container":[]})", "ContainerContext"},
  };
  for (const auto& [text, record] : not_objects) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeError(text), std::string(record) + ": expected a JSON object");
  }
  // Text as a number, a number as text, a list as text, a list as an object.
  for (const char* text : {R"({"hostname":5})", R"({"cpu":{"cores":"4"}})", R"({"gpus":[{"features":"fp16"}]})",
                           R"({"disks":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(DecodeError(text), "");
  }
  // An empty object decodes, so the failures above come from the wrong types and not from the keys
  // those texts leave out.
  EXPECT_EQ(DecodeError("{}"), "");
}

TEST(Capability, InvalidUTF8IsReplacedNotFatal) {
  CapabilityPayload p;
  // The byte 0xFF never occurs in valid UTF-8, and nlohmann's default dump throws on it. Here it
  // must come out as U+FFFD, the bytes EF BF BD.
  p.Hostname = "edge\xff";
  auto text = MarshalCapabilities(p);
  EXPECT_NE(text.find("\"hostname\":\"edge\xEF\xBF\xBD\""), std::string::npos) << text;
}

}  // namespace
}  // namespace fp::domain
