/*
 * Generates small ONNX models with a manifest in a temporary directory, breaks one thing at a
 * time, and checks the exact error, the audit entries and the number of sessions still open. The
 * fixture keeps the manifest as JSON in memory: a test edits it, saves it, and then loads, since
 * loading reads only what is on disk. Load failures are compared with those of parsing and
 * verifying on their own, so the error text must be the same on both routes. The warm-up tests
 * take the session map of a load, or a session made to throw, and judge the run by its audit
 * trail.
 */
#include "inference/model_loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/files.h"
#include "testing/audit_recorder.h"
#include "testing/models.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"


namespace fp::inference {
namespace {

using nlohmann::json;

using Entry = fp::testing::Recorded;

// Wraps the real factory and counts how many sessions are still open.
struct CountingFactory {
  // Forwards to a real session and keeps the shared count: up by one on construction, down by one
  // on the first Close. Destroying the object without closing it leaves the count up, so a load
  // that merely drops its sessions is caught.
  struct Counted final : Session {
    Counted(SessionPtr in, std::shared_ptr<std::atomic<int>> open) : inner(std::move(in)), open(std::move(open)) {
      // The parameter of the same name has been moved from by now, so the member has to be reached
      // through this.
      ++*this->open;
    }
    Status Close() override {
      // The exchange returns the earlier value, so a second Close, even from another thread, does
      // not count down again; the inner session still gets each call.
      if (!closed.exchange(true)) --*open;
      return inner->Close();
    }
    std::string Provider() const override { return inner->Provider(); }
    Result<TensorMap> Run(const TensorMap& i, const ShapeMap& s) override { return inner->Run(i, s); }
    SessionPtr inner;
    // Shared with the factory, so a session that outlives its factory can still count down.
    std::shared_ptr<std::atomic<int>> open;
    std::atomic<bool> closed{false};
  };

  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
  std::string failFor;  // model file name whose session the factory refuses

  // The returned function captures this, so the CountingFactory must outlive it. failFor is read
  // at each call, not when the function is made.
  SessionFactory Func() {
    return [this](const SessionOptions& o) -> Result<SessionPtr> {
      // The refusal comes before a real session is made, so a refused model never touches the
      // count.
      if (!failFor.empty() && o.ModelPath.ends_with(failFor)) return Fail("refused");
      auto s = DefaultSessionFactory(o);
      if (!s) return s;
      // Only a session that really opened is wrapped; a failure of the real factory is passed on
      // above with its own error.
      return std::make_shared<Counted>(*s, open);
    };
  }
};

class ModelLoaderTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so no edit to the manifest or the model files
  // carries over. The library path has to be in the environment before the first session needs the
  // runtime.
  void SetUp() override {
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    auto st = fp::testing::GenerateModels(dir_.str());
    ASSERT_TRUE(st) << st.error().Text();
    // From here on the manifest in memory and the one on disk are separate: an edit through
    // Model() has no effect on a load until Save().
    manifest_ = json::parse(*ReadFile(dir_.file("MANIFEST.json")));
  }

  // Writes the (edited) manifest back.
  void Save() { std::ofstream(dir_.file("MANIFEST.json")) << manifest_.dump(2); }
  // Returns a reference into manifest_, so assigning to it edits the manifest. An unknown name
  // adds an entry instead of failing, so a misspelt one shows up as an extra model.
  json& Model(const std::string& name) { return manifest_["models"][name]; }

  // Loads from the directory as it stands on disk, on the CPU with one thread of each kind, and
  // records the audit events in rec_. Events of several loads in one test add up unless rec_ is
  // cleared.
  Result<LoadedModels> Load(SessionFactory f = DefaultSessionFactory) {
    return LoadAll(dir_.str(), std::move(f), {"cpu"}, 1, 1, rec_.Func());
  }

  fp::testing::TempDir dir_;
  json manifest_;
  fp::testing::AuditRecorder rec_;
};

TEST_F(ModelLoaderTest, ParsesEveryKey) {
  auto m = LoadManifest(dir_.file("MANIFEST.json"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->SchemaVersion, 1);
  ASSERT_EQ(m->Models.size(), 4u);
  const auto& coco = m->Models.at("yolo11n-coco");
  EXPECT_EQ(coco.Path, "coco.onnx");
  EXPECT_EQ(coco.Version, "1.0.0");
  EXPECT_EQ(coco.SHA256.size(), 64u);
  EXPECT_EQ(coco.InputName, "images");
  EXPECT_EQ(coco.OutputName, "output0");
  EXPECT_EQ(coco.ImgSz, 32);
  EXPECT_EQ(coco.ClassNames, (std::vector<std::string>{"person", "bicycle", "car"}));
  EXPECT_EQ(coco.KindClassMap.at("vehicle"), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(coco.Optional);
  // A model with several outputs names them in "outputs" and leaves the single output name empty.
  const auto& scrfd = m->Models.at("scrfd-10g-bnkps");
  EXPECT_EQ(scrfd.Outputs.at("bbox_8"), "bbox_8");
  EXPECT_TRUE(scrfd.OutputName.empty());

  // Keys the parser does not know, at the top or within a model, are ignored whatever their type,
  // and neither a schema version nor a path is needed to parse.
  auto p = ParseManifest(R"({"models":{"m":{"optional":true,"charset_file":"keys.txt","extra":[1,{}]}},"other":5})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->Models.at("m").Optional);
  EXPECT_EQ(p->Models.at("m").CharsetFile, "keys.txt");

  // A side the file leaves out, or gives as 0 or less, is read as 640: the
  // detectors and the warm-up take the value as it is.
  for (const char* imgsz : {"", R"(,"imgsz":0)", R"(,"imgsz":-32)", R"(,"imgsz":null)"}) {
    SCOPED_TRACE(imgsz);
    auto q = ParseManifest(std::string(R"({"models":{"m":{"path":"m.onnx")") + imgsz + "}}}");
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->Models.at("m").ImgSz, 640);
  }
  // The upper bound itself is accepted; 4097 is among the refused values of the next test.
  auto largest = ParseManifest(R"({"models":{"m":{"imgsz":4096}}})");
  ASSERT_TRUE(largest) << largest.error().Text();
  EXPECT_EQ(largest->Models.at("m").ImgSz, 4096);
}

TEST_F(ModelLoaderTest, UnreadableManifests) {
  struct Case {
    std::string text, want;
  };
  // Each error names the place of the bad value, with list positions counted from 0: in ["a",2]
  // the 2 is class_names[1]. A fraction such as 1.5 is refused by type, while a whole number out
  // of range is refused by value. 4294967936 is 2^32 + 640, which cut to 32 bits would pass as a
  // plausible 640.
  const std::vector<Case> cases = {
      {"{", "manifest parse: invalid JSON"},
      {R"({"models":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       "manifest parse: JSON nested deeper than 64 levels"},
      {"[]", "manifest parse: manifest: want object, got array"},
      {R"({"schema_version":"1"})", "manifest parse: schema_version: want integer, got string"},
      {R"({"schema_version":1.5})", "manifest parse: schema_version: want integer, got number"},
      {R"({"models":[]})", "manifest parse: models: want object, got array"},
      {R"({"models":{"m":{"path":7}}})", "manifest parse: models.m.path: want string, got number"},
      {R"({"models":{"m":{"imgsz":"640"}}})", "manifest parse: models.m.imgsz: want integer, got string"},
      {R"({"models":{"m":{"imgsz":4097}}})", "manifest parse: models.m.imgsz: want integer of at most 4096, got 4097"},
      // Past the detectors' integer side: it must not wrap round to a small one.
      {R"({"models":{"m":{"imgsz":4294967936}}})",
       "manifest parse: models.m.imgsz: want integer of at most 4096, got 4294967936"},
      {R"({"models":{"m":{"optional":"yes"}}})", "manifest parse: models.m.optional: want boolean, got string"},
      {R"({"models":{"m":{"outputs":{"a":1}}}})", "manifest parse: models.m.outputs.a: want string, got number"},
      {R"({"models":{"m":{"class_names":["a",2]}}})", "manifest parse: models.m.class_names[1]: want string, got number"},
      {R"({"models":{"m":{"kind_class_map":{"vehicle":["2"]}}}})",
       "manifest parse: models.m.kind_class_map.vehicle[0]: want integer, got string"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read back.
    std::ofstream(dir_.file("MANIFEST.json"), std::ios::trunc) << c.text;
    auto m = LoadManifest(dir_.file("MANIFEST.json"));
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Text(), c.want) << c.text;
    // The whole load fails with the same error and opens nothing.
    auto l = Load();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.want);
  }
  std::filesystem::remove(dir_.file("MANIFEST.json"));
  auto m = LoadManifest(dir_.file("MANIFEST.json"));
  ASSERT_FALSE(m);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(m.error().Text().rfind("manifest read: ", 0), 0u) << m.error().Text();
  EXPECT_NE(m.error().Text().find("no such file or directory"), std::string::npos) << m.error().Text();
}

TEST_F(ModelLoaderTest, Verification) {
  const std::string good = Model("yolo11n-coco")["sha256"];
  std::string upper = good;
  // toupper is defined only for values of an unsigned char, hence the inner cast; the outer one
  // narrows its int result back.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other(64, 'a');
  // The full path as the loader joins it, because the error for a missing file quotes that and not
  // the manifest's relative path.
  const std::string missing = dir_.file("nope.onnx");
  struct Case {
    std::string name;
    json edit;  // merged into the "yolo11n-coco" entry
    std::string want;  // empty: verifies
  };
  // The digest is compared as text, so the right one in upper case is a mismatch. An empty digest
  // is not the placeholder and is compared too. "optional" excuses only an absent file: one that
  // is present must still match. The placeholder skips the comparison but not the opening, so a
  // missing file still fails.
  const std::vector<Case> cases = {
      {"right digest", json::object(), ""},
      {"placeholder", {{"sha256", "REPLACE_AT_BUILD_TIME"}}, ""},
      {"upper-case digest", {{"sha256", upper}},
       "manifest yolo11n-coco: sha256 mismatch (got " + good + ", want " + upper + ")"},
      {"empty digest", {{"sha256", ""}}, "manifest yolo11n-coco: sha256 mismatch (got " + good + ", want )"},
      {"missing non-optional file with placeholder", {{"path", "nope.onnx"}, {"sha256", "REPLACE_AT_BUILD_TIME"}},
       "manifest yolo11n-coco: open " + missing + ": no such file or directory"},
      {"missing optional file", {{"path", "nope.onnx"}, {"optional", true}}, ""},
      {"optional file with another digest", {{"optional", true}, {"sha256", other}},
       "manifest yolo11n-coco: sha256 mismatch (got " + good + ", want " + other + ")"},
      {"a directory", {{"path", "."}},
       "manifest yolo11n-coco: open " + dir_.str() + ": not a regular file (directory)"},
  };
  const json original = Model("yolo11n-coco");
  for (const auto& c : cases) {
    // Each case starts from the generated entry, or the path or digest of the case before would
    // stay in it.
    Model("yolo11n-coco") = original;
    // update replaces only the keys named in the edit and adds new ones; the remaining keys of the
    // entry stay as generated.
    Model("yolo11n-coco").update(c.edit);
    Save();
    auto m = LoadManifest(dir_.file("MANIFEST.json"));
    ASSERT_TRUE(m);
    auto v = m->Verify(dir_.str());
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().Text(), c.want) << c.name;
      // The load must report the verification error unchanged, with no prefix of its own.
      auto l = Load();
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().Text(), c.want) << c.name;
    }
  }
}

// Runs f on a thread and waits for it a bounded time; a call still blocked
// on a FIFO's open then gets a writer, so that a failing case fails instead
// of hanging the suite.
template <typename F>
auto WithoutBlocking(const std::string& fifo, F f) {
  // The async policy forces a thread of its own; a deferred call would run only inside get(), and
  // the timed wait would measure nothing.
  auto fut = std::async(std::launch::async, std::move(f));
  bool finished = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished && !fifo.empty()) {
    // Opening the write end lets a reader blocked in open go on. O_NONBLOCK keeps this open from
    // waiting in turn when no reader is there. The descriptor must stay open until get() has
    // returned, which its scope ensures.
    UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(finished) << "blocked on " << fifo;
    return fut.get();
  }
  // With no FIFO to release, an unfinished call is reported here, and get() then still waits for
  // it to end.
  EXPECT_TRUE(finished);
  return fut.get();
}

// Only regular files inside the models directory, of a bounded size, are
// read: for the manifest and for every model path, each other kind of file
// is refused at once with a clear error (and never digested).
TEST_F(ModelLoaderTest, ReadsOnlyRegularFilesInsideTheModelsDirectory) {
  namespace fs = std::filesystem;
  // A second temporary directory stands for the world outside the models directory; the cases
  // reach its file by "..", by absolute path and by links.
  fp::testing::TempDir outside;
  const std::string secret = outside.file("secret.onnx");
  std::ofstream(secret) << "not a model of ours";
  const fs::path dir(dir_.str());
  const std::string good_manifest = manifest_.dump(2);
  struct Case {
    std::string name;
    std::function<void()> make;  // lays the file out in the models directory
    std::string model_path;      // empty: the manifest itself is the case
    std::string want;            // a part of the error
    std::string fifo = {};
  };
  // Growing the file by resize gives it its length without writing the bytes, so the case of more
  // than 2 GiB needs hardly any disk space where the file system supports sparse files.
  auto sparse = [](const fs::path& p, std::uintmax_t size) {
    std::ofstream(p.string()) << "";
    fs::resize_file(p, size);
  };
  // Returns a step to be run later, once the case's manifest has been saved. make is captured by
  // value because the parameter is gone by then; dir is a local of the test and can be held by
  // reference.
  auto replace_manifest = [&](const std::function<void(const fs::path&)>& make) {
    return [&, make] {
      fs::remove(dir / "MANIFEST.json");
      make(dir / "MANIFEST.json");
    };
  };
  // The two kinds are treated differently: a manifest link is followed and its target judged by
  // type, whereas a model link out of the directory is refused for where it leads. The sizes lie
  // above the limits: 8u << 20 is 8388608 bytes against 65536, and (2 << 30) + 1 is 2147483649,
  // one byte more than a model may have.
  const std::vector<Case> cases = {
      {"manifest linked to /dev/zero", replace_manifest([](const fs::path& p) { fs::create_symlink("/dev/zero", p); }),
       "", "manifest read: open " + dir_.file("MANIFEST.json") + ": not a regular file (character device)"},
      {"manifest a FIFO", replace_manifest([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }), "",
       "manifest read: open " + dir_.file("MANIFEST.json") + ": not a regular file (fifo)", dir_.file("MANIFEST.json")},
      {"manifest a directory", replace_manifest([](const fs::path& p) { fs::create_directory(p); }), "",
       "not a regular file (directory)"},
      {"manifest oversized and sparse", replace_manifest([&](const fs::path& p) { sparse(p, 8u << 20); }), "",
       "manifest read: open " + dir_.file("MANIFEST.json") + ": larger than 65536 bytes"},
      {"model linked to /dev/zero", [&] { fs::create_symlink("/dev/zero", dir / "zero.onnx"); }, "zero.onnx",
       "manifest yolo11n-coco: path \"zero.onnx\": leaves the directory"},
      {"model a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "pipe.onnx").c_str(), 0600), 0); }, "pipe.onnx",
       "manifest yolo11n-coco: open " + (dir / "pipe.onnx").string() + ": not a regular file (fifo)",
       (dir / "pipe.onnx").string()},
      {"model a directory", [&] { fs::create_directory(dir / "sub.onnx"); }, "sub.onnx",
       "not a regular file (directory)"},
      {"model oversized and sparse", [&] { sparse(dir / "huge.onnx", (std::uintmax_t{2} << 30) + 1); }, "huge.onnx",
       "open " + (dir / "huge.onnx").string() + ": larger than 2147483648 bytes"},
      {"model path climbing out", [] {}, "../" + fs::path(outside.str()).filename().string() + "/secret.onnx",
       "must not climb out with \"..\""},
      {"model path climbing out midway", [] {}, "sub/../../x.onnx", "must not climb out with \"..\""},
      {"absolute model path", [] {}, secret, "must be relative"},
      {"model linked out of the directory", [&] { fs::create_symlink(secret, dir / "link.onnx"); }, "link.onnx",
       "manifest yolo11n-coco: path \"link.onnx\": leaves the directory"},
      {"model in a directory linked out", [&] { fs::create_directory_symlink(outside.str(), dir / "elsewhere"); },
       "elsewhere/secret.onnx", "leaves the directory"},
  };
  const json original = Model("yolo11n-coco");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model("yolo11n-coco") = original;
    // A file of the wrong kind is refused even when it is not digested (the
    // placeholder digest); one outside is refused before its digest, which
    // the mismatch error would show, is made.
    const bool outside_case = c.want.find("leaves") != std::string::npos || c.want.find("must") != std::string::npos;
    // An empty model path marks a manifest case, whose model entry stays as generated.
    if (!c.model_path.empty())
      Model("yolo11n-coco").update({{"path", c.model_path},
                                    {"sha256", outside_case && c.model_path != "zero.onnx" ? std::string(64, 'a')
                                                                                            : "REPLACE_AT_BUILD_TIME"}});
    // The previous case may have left a link, a FIFO or a directory under this name. Without the
    // removal, Save would write through the link, block on the FIFO or fail on the directory.
    fs::remove(dir / "MANIFEST.json");
    Save();
    // Must follow Save: a manifest case replaces the file just written.
    c.make();
    auto l = WithoutBlocking(c.fifo, [&] { return Load(); });
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.want), std::string::npos) << l.error().Text();
    // Nothing of the file outside is shown.
    EXPECT_EQ(l.error().Text().find("sha256"), std::string::npos) << l.error().Text();
    // remove deletes a link itself and not its target, so the outside directory survives, and
    // names a case did not create are simply passed over.
    for (const char* made : {"zero.onnx", "pipe.onnx", "sub.onnx", "huge.onnx", "link.onnx", "elsewhere"})
      fs::remove(dir / made);
  }
  // A symlink that stays inside the directory is followed.
  Model("yolo11n-coco") = original;
  // The content is unchanged, so the generated digest still holds. The link target is relative and
  // is resolved from the link's own directory.
  fs::rename(dir / original["path"].get<std::string>(), dir / "real.onnx");
  fs::create_symlink("real.onnx", dir / original["path"].get<std::string>());
  fs::remove(dir / "MANIFEST.json");
  Save();
  auto l = Load();
  EXPECT_TRUE(l) << l.error().Text();
}

// The swap a race test makes between a path's check and its open.
std::function<void(const std::string& resolved)>& Swap() {
  // A static, because the hook is installed as a plain function pointer, which cannot carry the
  // test's local state.
  static std::function<void(const std::string&)> swap;
  return swap;
}
// Does nothing while no swap is set, so the hook can stay installed during the calls that must
// succeed.
void RunSwap(const std::string& resolved) {
  if (Swap()) Swap()(resolved);
}

// What is checked is what is read: a model file (or a directory above it)
// swapped for a symlink out of the models directory after its path was
// checked and before it is opened is refused, and the digest of the file
// outside, which a mismatch error would name, is never made.
TEST_F(ModelLoaderTest, AModelSwappedForASymlinkAfterItsCheckIsRefused) {
  namespace fs = std::filesystem;
  fp::testing::TempDir outside;
  // As the check resolves them.
  const fs::path dir = fs::canonical(dir_.str());
  // Links in the temporary path itself are resolved too, so that paths built from it compare equal
  // to the resolved ones the hook is given.
  const fs::path out = fs::canonical(outside.str());
  fs::create_directories(out / "sub");
  for (const fs::path& p : {out / "model.onnx", out / "sub" / "model.onnx"}) std::ofstream(p) << "not a model of ours";
  // The digest of the outside file is needed to prove that no error text contains it.
  UniqueFd outside_fd(::open((out / "model.onnx").c_str(), O_RDONLY | O_CLOEXEC));
  auto outside_digest = SHA256Hex(outside_fd.get());
  ASSERT_TRUE(outside_digest);
  const json original = Model("yolo11n-coco");
  fs::create_directories(dir / "sub");
  // A copy of the real model, so the entry's digest holds for it too and only the swap can make
  // verification fail.
  fs::copy_file(dir / original["path"].get<std::string>(), dir / "sub" / "model.onnx");
  SetOpenWithinHookForTests(&RunSwap);
  // Also runs when an ASSERT returns early. Otherwise the hook would stay installed for later
  // tests, and the static could keep a swap whose references point to dead locals.
  struct Unhook {
    ~Unhook() {
      SetOpenWithinHookForTests(nullptr);
      Swap() = nullptr;
    }
  } unhook;

  // The two swaps fail at different points. A link in place of the file makes its open fail, and
  // only the start of that error is compared since the reason follows it. A link in place of the
  // directory above is reported as leaving the models directory.
  const struct {
    const char* name;
    std::string rel;
    fs::path swapped, link_to;  // what is moved aside and linked out
    std::string want;
  } cases[] = {
      {"the file", "sub/model.onnx", dir / "sub" / "model.onnx", out / "model.onnx",
       "open " + (dir / "sub" / "model.onnx").string() + ": "},
      {"a directory above it", "sub/model.onnx", dir / "sub", out / "sub",
       "path \"sub/model.onnx\": leaves the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model("yolo11n-coco") = original;
    // Only the path changes, to the copy one level down, so that there is a directory above the
    // file to swap.
    Model("yolo11n-coco").update({{"path", c.rel}});  // the digest stays the real one
    Save();
    const std::string target = (dir / c.rel).string();
    bool swapped = false;
    // Runs between check and open. It moves the original aside as ".kept" and puts the link in its
    // place; for sub/model.onnx in the second case it is "sub" that becomes sub.kept.
    auto swap = [&](const std::string& resolved) {
      // Other paths may pass through the hook as well; only the one under test sets off the swap.
      if (resolved != target) return;
      fs::rename(c.swapped, c.swapped.string() + ".kept");
      fs::create_symlink(c.link_to, c.swapped);
      swapped = true;
    };
    // The link has to go first: renaming a directory onto an existing link to a directory fails.
    auto restore = [&] {
      fs::remove(c.swapped);
      fs::rename(c.swapped.string() + ".kept", c.swapped);
    };
    auto m = LoadManifest(dir_.file("MANIFEST.json"));
    ASSERT_TRUE(m) << m.error().Text();
    // Unswapped, the file verifies: the refusals below are the swap's.
    ASSERT_TRUE(m->Verify(dir_.str())) << m->Verify(dir_.str()).error().Text();

    // The call's error text with the swap made during it ("" when it
    // succeeded), the files put back after it.
    auto swapped_during = [&](const std::function<fp::Status()>& call) {
      swapped = false;
      // Set only around the call, so the plain verification above and the restoring below run
      // without a swap.
      Swap() = swap;
      auto st = call();
      Swap() = nullptr;
      // Shows that the hook was reached with the expected path; without this, a failure from
      // another cause could pass for the refusal.
      EXPECT_TRUE(swapped);
      if (swapped) restore();
      return st ? std::string() : st.error().Text();
    };
    // Both routes to the file are tried: verification alone, and the whole load, whose result is
    // reduced to a status so that one helper serves both.
    for (const auto& [how, call] : std::vector<std::pair<std::string, std::function<fp::Status()>>>{
             {"verified", [&] { return m->Verify(dir_.str()); }},
             {"loaded", [&]() -> fp::Status {
                if (auto l = Load(); !l) return Fail(l.error());
                return Ok();
              }}}) {
      SCOPED_TRACE(how);
      const std::string text = swapped_during(call);
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      // Two separate signs of a digest: the value itself, and the word that a mismatch error
      // carries.
      EXPECT_EQ(text.find(*outside_digest), std::string::npos) << text;
      EXPECT_EQ(text.find("sha256"), std::string::npos) << text;
    }
  }
}

TEST_F(ModelLoaderTest, LoadsEveryModelWithARealSession) {
  auto l = Load();
  ASSERT_TRUE(l) << l.error().Text();
  std::vector<std::string> names;
  // The map is ordered by name, so this also gives the order in which the sessions are expected to
  // be opened and audited below.
  for (auto& [n, s] : l->Sessions) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"int-output", "paddle-ocr-det", "scrfd-10g-bnkps", "yolo11n-coco"}));
  EXPECT_EQ(l->Manifest.Models.size(), 4u);
  EXPECT_EQ(rec_.Of("inference.session_loaded"),
            (std::vector<Entry>{{"inference.session_loaded", R"({"model":"int-output","provider":"cpu"})"},
                                {"inference.session_loaded", R"({"model":"paddle-ocr-det","provider":"cpu"})"},
                                {"inference.session_loaded", R"({"model":"scrfd-10g-bnkps","provider":"cpu"})"},
                                {"inference.session_loaded", R"({"model":"yolo11n-coco","provider":"cpu"})"}}));
  // The multi-output entry fetches every tensor of "outputs".
  auto r = l->Sessions.at("scrfd-10g-bnkps")->Run({{"input.1", {2, 3, 4}}}, {{"input.1", {1, 3, 1, 1}}});
  ASSERT_TRUE(r) << r.error().Text();
  // The generated model returns its input negated as the box tensor and unchanged as the score
  // tensor, so mixed-up outputs would show. The shape {1,3,1,1} holds exactly the three values
  // given.
  EXPECT_EQ(r->at("bbox_8"), (std::vector<float>{-2, -3, -4}));
  EXPECT_EQ(r->at("score_8"), (std::vector<float>{2, 3, 4}));
  for (auto& [n, s] : l->Sessions) EXPECT_TRUE(s->Close());
}

TEST_F(ModelLoaderTest, OptionalModelWhoseFileIsMissingIsSkipped) {
  Model("scrfd-10g-bnkps")["optional"] = true;
  Save();
  // The entry keeps its digest; with "optional" set, the missing file alone decides that the model
  // is skipped.
  std::filesystem::remove(dir_.file("scrfd.onnx"));
  auto l = Load();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(l->Sessions.contains("scrfd-10g-bnkps"));
  EXPECT_TRUE(l->Manifest.Models.contains("scrfd-10g-bnkps"));  // still listed by the status
  EXPECT_EQ(l->Sessions.size(), 3u);
  EXPECT_EQ(rec_.Of("inference.model_skipped_optional"),
            (std::vector<Entry>{{"inference.model_skipped_optional",
                                 "{\"model\":\"scrfd-10g-bnkps\",\"path\":\"" + dir_.file("scrfd.onnx") + "\"}"}}));

  // Drops the events of the load, so that what follows belongs to the warm-up.
  rec_.Clear();
  WarmupSessions(l->Sessions, l->Manifest, rec_.Func());
  auto started = rec_.Of("inference.warmup_started");
  ASSERT_EQ(started.size(), 1u);
  // The list comes from the open sessions and not from the manifest, which still has the skipped
  // model.
  EXPECT_EQ(started[0].Payload, R"({"models":["int-output","paddle-ocr-det","yolo11n-coco"]})");
  auto done = json::parse(rec_.Of("inference.warmup_done").at(0).Payload);
  EXPECT_FALSE(done["durations_ms"].contains("scrfd-10g-bnkps"));
}

TEST_F(ModelLoaderTest, FailedSessionClosesTheOnesAlreadyOpen) {
  CountingFactory f;
  // The three models before it are open by then, so the failure has sessions to close.
  f.failFor = "coco.onnx";  // "yolo11n-coco" comes last in name order
  auto l = Load(f.Func());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "session yolo11n-coco: refused");
  // The events of the opened sessions remain although the load failed: an audit entry says that a
  // session was opened, not that it still is.
  EXPECT_EQ(rec_.Of("inference.session_loaded").size(), 3u);
  EXPECT_EQ(f.open->load(), 0);

  // A file the runtime cannot read fails through the real factory.
  std::ofstream(dir_.file("coco.onnx"), std::ios::trunc) << "not a model";
  // With the placeholder the spoiled file gets past verification, so the failure comes from
  // creating the session.
  Model("yolo11n-coco")["sha256"] = "REPLACE_AT_BUILD_TIME";
  Save();
  // A new counter, with no failFor, so that the real factory meets the bad file and the count
  // starts from 0.
  CountingFactory real;
  l = Load(real.Func());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("session yolo11n-coco: onnxruntime new session: ", 0), 0u) << l.error().Text();
  EXPECT_EQ(real.open->load(), 0);
}

TEST_F(ModelLoaderTest, WarmupRunsKnownModelsOnZeros) {
  // Without "input_name" the session binds the empty name: its warm-up
  // (with the table's default "x") fails with the session's own error.
  Model("paddle-ocr-det").erase("input_name");
  Save();
  auto l = Load();
  ASSERT_TRUE(l) << l.error().Text();
  WarmupSessions(l->Sessions, l->Manifest, rec_.Func());
  // The recorder also holds the session_loaded events of the load, so the kinds are filtered by
  // prefix; what remains shows the order of the warm-up events.
  auto all = rec_.Entries();
  std::vector<std::string> kinds;
  for (auto& e : all)
    if (e.Kind.starts_with("inference.warmup")) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"inference.warmup_started", "inference.warmup_failed",
                                             "inference.warmup_done"}));
  EXPECT_EQ(rec_.Of("inference.warmup_started").at(0).Payload,
            R"({"models":["int-output","paddle-ocr-det","scrfd-10g-bnkps","yolo11n-coco"]})");
  EXPECT_EQ(rec_.Of("inference.warmup_failed").at(0).Payload,
            R"({"model":"paddle-ocr-det","error":"input \"\" missing"})");
  // Durations differ from run to run, so only the keys and the integer type are checked. A model
  // that failed has no duration.
  auto done = json::parse(rec_.Of("inference.warmup_done").at(0).Payload);
  ASSERT_TRUE(done["durations_ms"].is_object());
  std::vector<std::string> timed;
  for (auto& [k, v] : done["durations_ms"].items()) {
    timed.push_back(k);
    EXPECT_TRUE(v.is_number_integer());
  }
  // "int-output" has no warm-up shape and is skipped silently.
  EXPECT_EQ(timed, (std::vector<std::string>{"scrfd-10g-bnkps", "yolo11n-coco"}));
}

TEST_F(ModelLoaderTest, WarmupOfUnknownNamesOnly) {
  json models = json::object();
  // The same files under names the warm-up table lacks: the shape is chosen by model name, so
  // neither is run, although both entries have valid inputs and sizes.
  models["detector-a"] = Model("yolo11n-coco");
  models["detector-b"] = Model("paddle-ocr-det");
  manifest_["models"] = models;
  Save();
  auto l = Load();
  ASSERT_TRUE(l) << l.error().Text();
  rec_.Clear();
  WarmupSessions(l->Sessions, l->Manifest, rec_.Func());
  EXPECT_EQ(rec_.Entries(), (std::vector<Entry>{{"inference.warmup_started", R"({"models":["detector-a","detector-b"]})"},
                                           {"inference.warmup_done", R"({"durations_ms":{}})"}}));
  rec_.Clear();
  // An empty session map yields no events at all, even though the manifest still lists models.
  WarmupSessions({}, l->Manifest, rec_.Func());
  EXPECT_TRUE(rec_.Entries().empty());
}

// A model quarantined after its run crashed the previous process is not
// warmed up again (that run would crash this one too); the others are.
TEST_F(ModelLoaderTest, WarmupLeavesOutModelsQuarantinedForACrash) {
  auto l = Load();
  ASSERT_TRUE(l) << l.error().Text();
  rec_.Clear();
  std::vector<std::string> asked;
  // Marker maps a model to the name its crash would be recorded under, and Skip is asked about
  // that name, not about the model. An empty marker means there is nothing to ask.
  WarmupSessions(l->Sessions, l->Manifest, rec_.Func(),
                 WarmupGuard{.Marker = [](const std::string& m) { return m == "yolo11n-coco" ? std::string("coco-detection") : std::string(); },
                             .Skip = [&](const std::string& q) {
                               asked.push_back(q);
                               return q == "coco-detection";
                             }});
  // Skip is consulted once in all: models with an empty marker never reach it.
  EXPECT_EQ(asked, (std::vector<std::string>{"coco-detection"}));
  EXPECT_EQ(rec_.Of("inference.warmup_failed"),
            (std::vector<Entry>{{"inference.warmup_failed",
                                 R"({"model":"yolo11n-coco","error":"warmup skipped: model quarantined"})"}}));
  auto done = json::parse(rec_.Of("inference.warmup_done").at(0).Payload);
  EXPECT_FALSE(done["durations_ms"].contains("yolo11n-coco"));
  // One skipped model does not end the warm-up for the others.
  EXPECT_TRUE(done["durations_ms"].contains("scrfd-10g-bnkps"));
}

// A session whose run faults: no real model faults on demand.
struct FaultingSession final : Session {
  Status Close() override { return Ok(); }
  std::string Provider() const override { return "cpu"; }
  // Throws instead of returning an error, so the exception has to be caught outside the session,
  // where it becomes "warmup panic: boom".
  Result<TensorMap> Run(const TensorMap&, const ShapeMap&) override { throw std::runtime_error("boom"); }
};

TEST(WarmupTest, AFaultIsAuditedAndTheSessionKept) {
  Manifest m;
  ManifestModel e;
  e.InputName = "images";
  e.ImgSz = 8;
  // The name must be one with a warm-up shape, or the session would be passed over and never
  // throw. A side of 8 keeps the input at 1 * 3 * 8 * 8 = 192 values.
  m.Models["yolov8-plate-detector"] = e;
  SessionMap sessions{{"yolov8-plate-detector", std::make_shared<FaultingSession>()}};
  fp::testing::AuditRecorder rec;
  WarmupSessions(sessions, m, rec.Func());
  EXPECT_EQ(rec.Of("inference.warmup_failed"),
            (std::vector<Entry>{{"inference.warmup_failed", R"({"model":"yolov8-plate-detector","error":"warmup panic: boom"})"}}));
  // The closing event is still sent after a fault, with no duration for the model that failed.
  EXPECT_EQ(rec.Of("inference.warmup_done").at(0).Payload, R"({"durations_ms":{}})");
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(WarmupTest, Shapes) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<int64_t> imgsz;  // none: the manifest names none
    std::optional<std::pair<std::string, TensorShape>> want;
  };
  using P = std::pair<std::string, TensorShape>;
  // An input name from the manifest wins over the table's default. The size is used only for
  // models with a square input: 416 gives {1,3,416,416}, while the 999 for "paddle-ocr-det" is
  // ignored in favour of its fixed 32 by 96. A name not in the table gets no shape, even with an
  // input name and a size.
  const std::vector<Case> cases = {
      {"yolo11m-coco", "", std::nullopt, P{"images", {1, 3, 640, 640}}},
      {"yolo11n-coco", "in", 320, P{"in", {1, 3, 320, 320}}},
      {"yolo11s-coco", "", std::nullopt, P{"images", {1, 3, 640, 640}}},
      {"yolov8-plate-detector", "", 416, P{"images", {1, 3, 416, 416}}},
      {"paddle-ocr-det", "", 999, P{"x", {1, 3, 32, 96}}},
      {"paddle-ocr-rec", "y", std::nullopt, P{"y", {1, 3, 48, 320}}},
      {"scrfd-10g-bnkps", "", std::nullopt, P{"input.1", {1, 3, 640, 640}}},
      {"arcface-mobilefacenet-112x112", "data", 112, std::nullopt},
  };
  for (const auto& c : cases) {
    ManifestModel e;
    e.InputName = c.input;
    // Without a value the entry keeps its built-in default, which the expected shapes show to be
    // 640.
    if (c.imgsz) e.ImgSz = *c.imgsz;
    EXPECT_EQ(WarmupShapeFor(c.name, e), c.want) << c.name;
  }
}

// The result is always below the directory: a leading slash in the path does not replace it, as
// joining with std::filesystem's / operator would. Doubled slashes and "." parts are dropped, and
// an empty path gives the directory itself without a trailing slash.
TEST(ModelFilePathTest, JoinsUnderTheModelsDirectory) {
  EXPECT_EQ(ModelFilePath("/opt/m", "a.onnx"), "/opt/m/a.onnx");
  EXPECT_EQ(ModelFilePath("/opt/m/", "sub/./a.onnx"), "/opt/m/sub/a.onnx");
  EXPECT_EQ(ModelFilePath("/opt/m", "/a.onnx"), "/opt/m/a.onnx");
  EXPECT_EQ(ModelFilePath("/opt/m", ""), "/opt/m");
}

}  // namespace
}  // namespace fp::inference
