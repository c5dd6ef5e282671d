#include "app/startup_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "domain/capability_json.h"
#include "testing/tempdir.h"

namespace fp::app {
namespace {

namespace fs = std::filesystem;

// The digest of "abc", the standard SHA-256 test vector.
constexpr std::string_view kABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A program file holding "abc" at t/name and the link t/exe to it, as the
// kernel's link to the running program.
fs::path ProgramLink(const testing::TempDir& t, const std::string& name) {
  std::ofstream(t.path() / name) << "abc";
  const fs::path link = t.path() / "exe";
  fs::create_symlink(t.path() / name, link);
  return link;
}

// The JSON log lines of the self-check of each program in turn.
std::shared_ptr<logging::CaptureWriter> SelfCheckLog(const std::vector<fs::path>& programs) {
  auto logs = std::make_shared<logging::CaptureWriter>();
  auto log = logging::New("info", "json", logs);
  if (!log) {
    ADD_FAILURE() << log.error().Text();
    return logs;
  }
  for (const auto& p : programs) SelfCheckProgram(*log, p.string());
  return logs;
}

// An update that replaces the program under the running process: the
// kernel's link then names the old path with " (deleted)" appended, and the
// digest is still the one of what runs.
TEST(ProgramSelfCheck, DigestsTheRunningFileAndNoticesAReplacement) {
  struct Case {
    const char* name;
    const char* file;  // what the link names
    bool replaced;
  };
  const Case cases[] = {
      {"in place", "prog", false},
      {"replaced by an update", "prog (deleted)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    auto pf = CheckProgramFile(ProgramLink(t, c.file).string());
    ASSERT_TRUE(pf) << pf.error().Text();
    EXPECT_EQ(pf->Path, (t.path() / "prog").string());
    EXPECT_EQ(pf->SHA256, kABC);
    EXPECT_EQ(pf->Bytes, 3);
    EXPECT_EQ(pf->ReplacedOnDisk, c.replaced);
  }
}

TEST(ProgramSelfCheck, ReadsTheRunningProgramAndFailsOnAMissingFile) {
  // The real program of this test process reads whole too.
  auto self = CheckProgramFile();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->SHA256.size(), 64u);
  EXPECT_GT(self->Bytes, 0);
  EXPECT_FALSE(self->ReplacedOnDisk);

  testing::TempDir t;
  auto missing = CheckProgramFile((t.path() / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("program self-check: open ", 0), 0u) << missing.error().Text();
}

TEST(ProgramSelfCheck, LogsTheDigestOrTheFailure) {
  testing::TempDir t;
  auto logs = SelfCheckLog({ProgramLink(t, "prog"), t.path() / "nothing"});
  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 2u) << logs->Text();
  auto ok = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(ok["msg"], "program self-check");
  EXPECT_EQ(ok["sha256"], kABC);
  auto bad = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(bad["msg"], "program self-check failed");
  EXPECT_EQ(bad["level"], "WARN");
}

TEST(ProgramSelfCheck, ReplacedProgramFileIsReported) {
  testing::TempDir t;
  auto logs = SelfCheckLog({ProgramLink(t, "prog (deleted)")});
  EXPECT_EQ(logs->Count("\"program file replaced since start\""), 1) << logs->Text();
}

capabilities::Service CapsWith(std::string doc) {
  capabilities::Options o;
  o.Repo = std::make_shared<capabilities::FuncRepo>([doc](const Context&) -> Result<std::string> { return doc; },
                                                    [](const Context&, std::string_view) { return Ok(); });
  return capabilities::Service(std::move(o));
}

TEST(ResolveProviders, ConfiguredListElseAutomaticChoiceFromTheGPUs) {
  auto gpu = [](std::string vendor) {
    domain::GPUInfo g;
    g.Vendor = std::move(vendor);
    g.Model = "m";
    return g;
  };
  domain::CapabilityPayload nvidia;
  nvidia.GPUs.push_back(gpu("NVIDIA"));
  domain::CapabilityPayload intel;
  intel.GPUs.push_back(gpu("Intel"));
  auto doc = [](const domain::CapabilityPayload& p) { return nlohmann::ordered_json(p).dump(); };
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    std::string doc;  // "" : nothing detected yet
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"configured wins", {"openvino", "cpu"}, doc(nvidia), {"openvino", "cpu"}},
      {"nvidia gpu", {}, doc(nvidia), {"tensorrt", "cuda", "cpu"}},
      {"intel gpu", {}, doc(intel), {"openvino", "cpu"}},
      {"no gpu", {}, doc(domain::CapabilityPayload{}), {"cpu"}},
      {"no document", {}, "", {"cpu"}},
      {"unreadable document", {}, "{not json", {"cpu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = CapsWith(c.doc);
    EXPECT_EQ(ResolveProviders(c.configured, &caps), c.want);
  }
  EXPECT_EQ(ResolveProviders({}, nullptr), std::vector<std::string>{"cpu"});
}

}  // namespace
}  // namespace fp::app
