#include "inference/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/models.h"
#include "testing/tempdir.h"
#include "testing/build_paths.h"


// LeakSanitizer: ONNX Runtime keeps a few bytes of its own for the life of
// the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace fp::inference {
namespace {

// Restores ORT_DYLIB_PATH when a test changed it.
class EnvGuard {
 public:
  EnvGuard() {
    const char* v = std::getenv("ORT_DYLIB_PATH");
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_) {
      ::setenv("ORT_DYLIB_PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("ORT_DYLIB_PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    auto st = fp::testing::GenerateModels(dir_.str());
    ASSERT_TRUE(st) << st.error().Text();
  }

  SessionOptions Coco() const {
    SessionOptions o;
    o.ModelPath = dir_.file("coco.onnx");
    o.InputName = "images";
    o.OutputName = "output0";
    o.PreferredProvider = {"cpu"};
    o.IntraOpNumThreads = 1;
    o.InterOpNumThreads = 1;
    return o;
  }

  SessionPtr Make(const SessionOptions& o) {
    auto s = DefaultSessionFactory(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  fp::testing::TempDir dir_;
};

// A 2x2 picture whose R, G and B planes hold 1, 10 and 100 times the pixel
// index; the model sums the channels.
TensorMap PictureInputs() {
  std::vector<float> v(12);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 4; ++i) v[c * 4 + i] = static_cast<float>(i) * (c == 0 ? 1 : c == 1 ? 10 : 100);
  return {{"images", v}};
}

TEST_F(SessionTest, RunsARealModelOnTheCPU) {
  auto s = Make(Coco());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Provider(), "cpu");
  auto out = s->Run(PictureInputs(), {{"images", {1, 3, 2, 2}}});
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->at("output0"), (std::vector<float>{0, 111, 222, 333}));
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());  // a closed session closes again without harm
  auto after = s->Run(PictureInputs(), {{"images", {1, 3, 2, 2}}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "session closed");
}

TEST_F(SessionTest, ProvidersThatCannotAttachFallBackToCPU) {
  // Only the CPU runtime exists here: every accelerator fails to attach and
  // the walk goes on; unknown names (also upper-case ones) are skipped.
  const std::vector<std::vector<std::string>> lists = {
      {"cuda", "cpu"},
      {"gpu", "openvino"},
      {},
      {"tensorrt", "cuda", "openvino", "coreml"},
      {"CUDA", "CPU"},
      DefaultProviders(),
  };
  for (const auto& list : lists) {
    auto o = Coco();
    o.PreferredProvider = list;
    auto s = Make(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Provider(), "cpu") << ::testing::PrintToString(list);
    // The session works on whatever was attached.
    auto out = s->Run(PictureInputs(), {{"images", {1, 3, 2, 2}}});
    ASSERT_TRUE(out) << out.error().Text();
  }
}

TEST_F(SessionTest, RunErrors) {
  auto s = Make(Coco());
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    TensorMap inputs;
    ShapeMap shapes;
    std::string want;  // exact text, or prefix when it ends with "*"
  };
  std::vector<float> twelve(12, 1.0f);
  const std::vector<Case> cases = {
      {"input under another name", {{"x", twelve}}, {{"images", {1, 3, 2, 2}}}, "input \"images\" missing"},
      {"shape missing", {{"images", twelve}}, {{"x", {1, 3, 2, 2}}}, "shape for \"images\" missing"},
      {"too little data for the shape", {{"images", twelve}}, {{"images", {1, 3, 4, 4}}}, "input tensor: *"},
      {"wrong rank for the model", {{"images", twelve}}, {{"images", {3, 4}}}, "session run: *"},
  };
  for (const auto& c : cases) {
    auto r = s->Run(c.inputs, c.shapes);
    ASSERT_FALSE(r) << c.name;
    // A run into kept buffers fails alike.
    RunBuffers buf;
    auto into = s->RunInto(c.inputs, c.shapes, buf);
    ASSERT_FALSE(into) << c.name;
    for (const std::string& got : {r.error().Text(), into.error().Text()}) {
      if (c.want.back() == '*') {
        EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, c.want) << c.name;
      }
    }
  }
}

TEST_F(SessionTest, NonFloatOutputFailsTheRun) {
  auto o = Coco();
  o.ModelPath = dir_.file("int_out.onnx");
  auto s = Make(o);
  ASSERT_TRUE(s);
  auto r = s->Run(PictureInputs(), {{"images", {1, 3, 2, 2}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "output \"output0\" is not a float32 tensor");
  RunBuffers buf;
  auto into = s->RunInto(PictureInputs(), {{"images", {1, 3, 2, 2}}}, buf);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().Text(), "output \"output0\" is not a float32 tensor");
}

TEST_F(SessionTest, SeveralOutputsAreFetchedByTensorName) {
  SessionOptions o;
  o.ModelPath = dir_.file("scrfd.onnx");
  o.InputName = "input.1";
  o.OutputName = "ignored-when-output-names-are-given";
  o.OutputNames = {"bbox_8", "score_8"};
  o.PreferredProvider = {"cpu"};
  auto s = Make(o);
  ASSERT_TRUE(s);
  auto r = s->Run({{"input.1", {1, 2, 3}}, {"other", {9}}}, {{"input.1", {1, 3, 1, 1}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->at("score_8"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(r->at("bbox_8"), (std::vector<float>{-1, -2, -3}));
  EXPECT_EQ(r->size(), 2u);
}

TEST_F(SessionTest, FactoryErrors) {
  auto o = Coco();
  o.ModelPath = dir_.file("missing.onnx");
  auto r = DefaultSessionFactory(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("onnxruntime new session: ", 0), 0u) << r.error().Text();

  std::ofstream(dir_.file("garbage.onnx")) << "not a model";
  o.ModelPath = dir_.file("garbage.onnx");
  r = DefaultSessionFactory(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("onnxruntime new session: ", 0), 0u) << r.error().Text();
}

TEST_F(SessionTest, ConcurrentRunsOnOneSession) {
  auto s = Make(Coco());
  ASSERT_TRUE(s);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto out = s->Run(PictureInputs(), {{"images", {1, 3, 2, 2}}});
          if (out && out->at("output0") == std::vector<float>{0, 111, 222, 333}) good++;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 100);
}

// Runs into kept buffers: the shapes of outputs the model leaves open are
// learnt on the first run of an input shape, later runs of that shape are
// written in place, and each run leaves exactly its own outputs behind.
TEST_F(SessionTest, RunIntoKeepsBuffersAndLearnsOpenShapes) {
  auto s = Make(Coco());
  ASSERT_TRUE(s);
  RunBuffers buf;
  buf.Outputs["left-over"] = {7};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(s->RunInto(PictureInputs(), {{"images", {1, 3, 2, 2}}}, buf));
    ASSERT_EQ(buf.Outputs.size(), 1u);
    EXPECT_EQ(buf.Outputs.at("output0"), (std::vector<float>{0, 111, 222, 333}));
    const RunBuffers::Learnt* l = buf.Find(s.get(), {1, 3, 2, 2});
    ASSERT_NE(l, nullptr);
    EXPECT_FALSE(l->Varies);
    EXPECT_EQ(l->Outputs, (ShapeMap{{"output0", {1, 1, 2, 2}}}));
  }
  // Another input shape: its own outputs and its own learnt shape.
  std::vector<float> row(12);
  for (int i = 0; i < 12; ++i) row[i] = static_cast<float>(i % 4);
  ASSERT_TRUE(s->RunInto({{"images", row}}, {{"images", {1, 3, 1, 4}}}, buf));
  EXPECT_EQ(buf.Outputs.at("output0"), (std::vector<float>{0, 3, 6, 9}));
  ASSERT_NE(buf.Find(s.get(), {1, 3, 1, 4}), nullptr);
  EXPECT_EQ(buf.Shapes.size(), 2u);
}

// A model whose outputs no longer match what was learnt (another model
// behind the same session, or outputs whose size depends on the picture):
// the run is made again with the runtime allocating, the answer is right,
// and that input shape is no longer written in place.
TEST_F(SessionTest, RunIntoRecoversFromShapesTheModelDoesNotKeep) {
  auto s = Make(Coco());
  ASSERT_TRUE(s);
  RunBuffers buf;
  buf.Slot(s.get(), {1, 3, 2, 2}).Outputs["output0"] = {1, 1, 3, 3};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(s->RunInto(PictureInputs(), {{"images", {1, 3, 2, 2}}}, buf));
    EXPECT_EQ(buf.Outputs.at("output0"), (std::vector<float>{0, 111, 222, 333}));
    const RunBuffers::Learnt* l = buf.Find(s.get(), {1, 3, 2, 2});
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->Varies);
  }
}

// Outputs of fully declared shape are written in place from the first run
// (nothing to learn).
TEST_F(SessionTest, RunIntoDeclaredShapes) {
  auto o = Coco();
  o.ModelPath = dir_.file("yolo_det.onnx");
  auto det = Make(o);
  ASSERT_TRUE(det);
  RunBuffers buf;
  std::vector<float> pixels(3 * 32 * 32, 0.5f);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(det->RunInto({{"images", pixels}}, {{"images", {1, 3, 32, 32}}}, buf));
    EXPECT_EQ(buf.Outputs.at("output0"), (std::vector<float>{16, 16, 8, 8, 0, 0, 0.95f}));
    EXPECT_TRUE(buf.Shapes.empty());
  }
}

TEST(OrtLibraryTest, PathCandidates) {
  EnvGuard g;
  ::unsetenv("ORT_DYLIB_PATH");
  EXPECT_TRUE(OrtSharedLibraryCandidates().empty());
  ::setenv("ORT_DYLIB_PATH", "", 1);
  EXPECT_TRUE(OrtSharedLibraryCandidates().empty());
  ::setenv("ORT_DYLIB_PATH", "/x/libonnxruntime.so", 1);
  EXPECT_EQ(OrtSharedLibraryCandidates(), std::vector<std::string>{"/x/libonnxruntime.so"});

  // A candidate that does not exist leaves the name to the loader's search.
  EXPECT_EQ(OrtSharedLibraryPath({"/nonexistent/libonnxruntime.so"}), "onnxruntime.so");
  EXPECT_EQ(OrtSharedLibraryPath({}), "onnxruntime.so");
  EXPECT_EQ(OrtSharedLibraryPath({fp::testing::OrtLibrary()}), fp::testing::OrtLibrary());
}

TEST(OrtLibraryTest, FailedInitKeepsNothingAndIsRetried) {
  EnvGuard g;
  OrtRuntimeLoader loader;
  ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
  auto st = loader.Ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("onnxruntime init: onnxruntime.so: ", 0), 0u) << st.error().Text();
  EXPECT_FALSE(loader.Loaded());

  ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
  // Two threads asking at once still load once.
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] { ok += loader.Ensure() ? 1 : 0; });
  ts.clear();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_TRUE(loader.Loaded());
  const auto* h = loader.Handle();
  EXPECT_TRUE(loader.Ensure());
  EXPECT_EQ(loader.Handle(), h);
}

TEST(AutoDetectProvidersTest, FromSystemAndGPUVendors) {
  auto gpus = [](std::vector<std::string> vendors) {
    std::vector<domain::GPUInfo> out;
    for (auto& v : vendors) {
      domain::GPUInfo g;
      g.Vendor = v;
      out.push_back(g);
    }
    return out;
  };
  using L = std::vector<std::string>;
  struct Case {
    std::string os;
    std::vector<std::string> vendors;
    L want;
  };
  const std::vector<Case> cases = {
      {"linux", {}, {"cpu"}},
      {"linux", {"nvidia"}, {"tensorrt", "cuda", "cpu"}},
      {"linux", {"NVIDIA", "Intel"}, {"tensorrt", "cuda", "cpu"}},
      {"linux", {"intel"}, {"openvino", "cpu"}},
      {"linux", {"Intel", "NVIDIA", "Apple"}, {"coreml", "cpu"}},
      {"darwin", {}, {"coreml", "cpu"}},
      {"linux", {"amd", "unknown"}, {"cpu"}},
      {"linux", {"nvidia corporation"}, {"cpu"}},
      {"linux", {"intel corp", "amd"}, {"cpu"}},
      {"linux", {"intel corp", "intel"}, {"openvino", "cpu"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoDetectProvidersFor(c.os, gpus(c.vendors)), c.want) << c.os << " " << ::testing::PrintToString(c.vendors);
  }
}

}  // namespace
}  // namespace fp::inference
