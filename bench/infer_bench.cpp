// The inference side of the frame road, on real ONNX Runtime sessions.
//
// BM_CocoFrame640: one 640 x 640 frame through the generated object
// detector of real shapes (about 1 GFLOP): the whole detector pass of ours
// (pass_ms: letterbox, session call, decoding, suppression), its steps on
// their own (pre_ms, model_ms, post_ms), and a bare ONNX Runtime C API Run
// on the same model and input in the same run (bare_ms). Figures: our pre-
// plus post-processing as a percentage of the model time (target <= 5 %),
// and the bare Run's time as a percentage of our session call (target
// >= 97 %; above 100 % the bare run was the slower one). Our session call
// is the one the detector makes: into buffers kept from run to run.
//
// BM_PlateOCR/<kind>: one plate crop of 150 x 90 through the plate reading
// pipeline on the real OCR models (text detector, then the recogniser on
// every text box it finds): "plate" is dark glyphs on a light plate, "noise"
// a textured crop like the capacity benchmark's camera picture. Figures:
// the whole pass (ocr_ms), the detector's and recogniser's runs (det_ms,
// rec_ms) and the recogniser's runs per crop.
//
// BM_SinkToPendingRow: a 1280 x 720 "vehicle" frame handed to the inference
// sink, through its model queue, a worker, the object runner, the event
// emitter (snapshot and crop JPEGs, synced) to the committed "pending" row
// of a real state.db. The model is the tiny one that always finds one car,
// and its run time is taken off each figure. camera:0 is a white-noise
// frame (the JPEG encoder's worst case), camera:1 a camera-like one.
// p50 (target <= 20 ms) and p99, and the worker's CPU time per event.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "core/strings.h"
#include "inference/blob_writer.h"
#include "inference/detect_runner.h"
#include "inference/emitter.h"
#include "inference/intake.h"
#include "inference/object_detect.h"
#include "inference/plate_ocr.h"
#include "inference/session.h"
#include "inference/workers.h"
#include "storage/repositories/events.h"
#include "storage/storage.h"
#include "streamcapture/frame.h"
#include "testing/models.h"
#include "testing/build_paths.h"


namespace {

using namespace fp::inference;
using Clock = std::chrono::steady_clock;

// Both sessions get the same threads; a model benchmark on a shared
// machine is steadier with few.
constexpr int kIntraThreads = 2;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time in milliseconds: of this thread (our own steps run on it) and of
// the whole process (the model runs on the runtime's threads too). On a
// loaded machine wall time mostly measures the other programs; CPU time is
// the cost.
double CpuMs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double ThreadCpuMs() { return CpuMs(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuMs() { return CpuMs(CLOCK_PROCESS_CPUTIME_ID); }

std::string BenchDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fp-infer-bench-" + fp::NewID().substr(0, 12));
    std::filesystem::create_directories(d);
    ::setenv("ORT_DYLIB_PATH", fp::testing::OrtLibrary(), 1);
    if (!fp::testing::GenerateBenchDetector(d.string())) std::abort();
    return d.string();
  }();
  return dir;
}

SessionPtr OpenOurs(const std::string& path, const std::string& in, const std::string& out) {
  SessionOptions o;
  o.ModelPath = path;
  o.InputName = in;
  o.OutputName = out;
  o.PreferredProvider = {"cpu"};
  o.IntraOpNumThreads = kIntraThreads;
  o.InterOpNumThreads = 1;
  auto s = DefaultSessionFactory(o);
  if (!s) std::abort();
  return *s;
}

// The same model straight on the runtime's C API: no wrapper of ours.
class BareSession {
 public:
  explicit BareSession(const std::string& path) {
    void* lib = ::dlopen(fp::testing::OrtLibrary(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) std::abort();
    auto base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(lib, "OrtGetApiBase"));
    api_ = base()->GetApi(ORT_API_VERSION);
    Check(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env_));
    OrtSessionOptions* so = nullptr;
    Check(api_->CreateSessionOptions(&so));
    Check(api_->SetIntraOpNumThreads(so, kIntraThreads));
    Check(api_->SetInterOpNumThreads(so, 1));
    // The agent's sessions do not spin (several run side by side); the
    // bare run gets the same pool settings, so the figure is our wrapper's.
    Check(api_->AddSessionConfigEntry(so, "session.intra_op.allow_spinning", "0"));
    Check(api_->AddSessionConfigEntry(so, "session.inter_op.allow_spinning", "0"));
    Check(api_->CreateSession(env_, path.c_str(), so, &session_));
    api_->ReleaseSessionOptions(so);
    Check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_));
  }
  ~BareSession() {
    api_->ReleaseMemoryInfo(mem_);
    api_->ReleaseSession(session_);
    api_->ReleaseEnv(env_);
  }
  // One run on a [1, 3, 640, 640] input; returns the first output value so
  // the work cannot be left out.
  float Run(std::vector<float>& input) {
    const int64_t shape[] = {1, 3, 640, 640};
    OrtValue* in = nullptr;
    Check(api_->CreateTensorWithDataAsOrtValue(mem_, input.data(), input.size() * sizeof(float), shape, 4,
                                               ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in));
    const char* inName = "images";
    const char* outName = "output0";
    OrtValue* out = nullptr;
    const OrtValue* inVal = in;
    Check(api_->Run(session_, nullptr, &inName, &inVal, 1, &outName, 1, &out));
    float* data = nullptr;
    Check(api_->GetTensorMutableData(out, reinterpret_cast<void**>(&data)));
    const float first = data[0];
    api_->ReleaseValue(out);
    api_->ReleaseValue(in);
    return first;
  }

 private:
  void Check(OrtStatus* st) {
    if (st != nullptr) std::abort();
  }
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
};

DetectorEntry BenchEntry(const std::string& path) {
  DetectorEntry e;
  e.Name = "yolo-bench";
  e.Path = path;
  e.ImgSz = 640;
  e.InputName = "images";
  e.OutputName = "output0";
  for (int i = 0; i < 80; ++i) e.ClassNames.push_back("class" + std::to_string(i));
  e.KindClassMap = {{"vehicle", {2, 3, 5, 7}}, {"person", {0}}};
  return e;
}

void BM_CocoFrame640(benchmark::State& st) {
  const std::string path = BenchDir() + "/yolo_bench.onnx";
  SessionPtr ours = OpenOurs(path, "images", "output0");
  BareSession bare(path);
  const DetectorEntry entry = BenchEntry(path);

  RawFrame frame{640, 640, std::vector<std::uint8_t>(640 * 640 * 3)};
  std::mt19937 rng(5);
  for (auto& b : frame.BGR) b = static_cast<std::uint8_t>(rng());
  const Image img = Image::Of(frame);
  std::vector<float> input(3 * 640 * 640);
  PreprocessYOLO(img, 640, input.data());
  const TensorMap inputs{{"images", input}};
  const ShapeMap shapes{{"images", {1, 3, 640, 640}}};

  // Warm both sessions up before timing.
  RunBuffers kept;
  for (int i = 0; i < 2; ++i) {
    (void)ours->RunInto(inputs, shapes, kept);
    (void)bare.Run(input);
  }
  double pass = 0, call = 0, bareRun = 0, pre = 0, post = 0, found = 0;
  double callCpu = 0, bareCpu = 0, preCpu = 0, postCpu = 0;
  int n = 0;
  for (auto _ : st) {
    // Alternate the order, so neither side always runs on a warm cache.
    for (int k = 0; k < 3; ++k) {
      const int which = (k + n) % 3;
      const auto t0 = Clock::now();
      if (which == 0) {
        auto d = RunYOLO(ours.get(), img, 0.25f, entry);
        if (d) found = static_cast<double>(d->size());
        benchmark::DoNotOptimize(d);
        pass += Ms(Clock::now() - t0);
      } else if (which == 1) {
        const double c0 = ProcessCpuMs();
        auto r = ours->RunInto(inputs, shapes, kept);
        call += Ms(Clock::now() - t0);
        callCpu += ProcessCpuMs() - c0;
        // The steps after the model, timed on their own: decoding,
        // suppression and the way back out of the letterbox.
        const auto t1 = Clock::now();
        const double c1 = ThreadCpuMs();
        if (r) {
          const std::vector<float>& o = kept.Outputs.at("output0");
          auto d = UnletterboxRects(NMS(DecodeYOLOv8(o.data(), static_cast<int>(o.size() / 84), 80, 0.25f), kNmsIoU),
                                    640, 640, 640);
          benchmark::DoNotOptimize(d);
        }
        post += Ms(Clock::now() - t1);
        postCpu += ThreadCpuMs() - c1;
      } else {
        const double c0 = ProcessCpuMs();
        benchmark::DoNotOptimize(bare.Run(input));
        bareRun += Ms(Clock::now() - t0);
        bareCpu += ProcessCpuMs() - c0;
      }
    }
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuMs();
    PreprocessYOLO(img, 640, input.data());
    benchmark::DoNotOptimize(input.data());
    pre += Ms(Clock::now() - t0);
    preCpu += ThreadCpuMs() - c0;
    ++n;
  }
  pass /= n;
  call /= n;
  bareRun /= n;
  pre /= n;
  post /= n;
  callCpu /= n;
  bareCpu /= n;
  preCpu /= n;
  postCpu /= n;
  st.counters["detections"] = found;
  st.counters["pass_ms"] = pass;
  st.counters["model_ms"] = call;
  st.counters["bare_ms"] = bareRun;
  st.counters["pre_ms"] = pre;
  st.counters["post_ms"] = post;
  st.counters["ours_pct_of_model"] = 100.0 * (pre + post) / call;
  st.counters["bare_pct_of_ours"] = 100.0 * bareRun / call;
  st.counters["model_cpu_ms"] = callCpu;
  st.counters["bare_cpu_ms"] = bareCpu;
  st.counters["pre_cpu_ms"] = preCpu;
  st.counters["post_cpu_ms"] = postCpu;
  st.counters["ours_cpu_pct_of_model"] = 100.0 * (preCpu + postCpu) / callCpu;
  st.counters["bare_cpu_pct_of_ours"] = 100.0 * bareCpu / callCpu;
}
BENCHMARK(BM_CocoFrame640)->Iterations(20)->Unit(benchmark::kMillisecond);

// The emitter's work on one 1280 x 720 snapshot: to RGBA, the id stamp and
// the JPEG, as the event's blob directory gets it.
void BM_EventSnapshotPicture(benchmark::State& st) {
  std::vector<std::uint8_t> px(1280 * 720 * 3);
  std::mt19937 rng(11);
  for (auto& b : px) b = static_cast<std::uint8_t>(64 + rng() % 128);
  const Picture pic = fp::entitymanager::MakeCrop(1280, 720, px);
  const std::string id(32, 'a');
  double rgba = 0, jpeg = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto buf = ToRGBA(pic);
    StampEventID(*buf, 1280, 720, id);
    const auto t1 = Clock::now();
    auto jpg = EncodeJPEG(*buf, 1280, 720, kDefaultJPEGQuality);
    benchmark::DoNotOptimize(jpg);
    jpeg += Ms(Clock::now() - t1);
    rgba += Ms(t1 - t0);
  }
  st.counters["rgba_stamp_ms"] = rgba / static_cast<double>(st.iterations());
  st.counters["jpeg_ms"] = jpeg / static_cast<double>(st.iterations());
}
BENCHMARK(BM_EventSnapshotPicture)->Unit(benchmark::kMillisecond);

// A session that times its runs: how long the last one on this thread took
// (so the model's own time can be taken off the path's figures), and the
// runs and their time in all.
class TimedSession final : public Session {
 public:
  explicit TimedSession(SessionPtr s) : s_(std::move(s)) {}
  fp::Status Close() override { return s_->Close(); }
  std::string Provider() const override { return s_->Provider(); }
  fp::Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) override {
    return Timed([&] { return s_->Run(inputs, shapes); });
  }
  fp::Status RunInto(const TensorMap& inputs, const ShapeMap& shapes, RunBuffers& buf) override {
    return Timed([&] { return s_->RunInto(inputs, shapes, buf); });
  }
  static Clock::duration Last() { return last_; }
  double ms = 0;  // all runs
  int runs = 0;

 private:
  template <class F>
  std::invoke_result_t<F> Timed(F run) {
    const auto t0 = Clock::now();
    auto r = run();
    last_ = Clock::now() - t0;
    ms += Ms(last_);
    ++runs;
    return r;
  }
  SessionPtr s_;
  static thread_local Clock::duration last_;
};
thread_local Clock::duration TimedSession::last_{};

void BM_PlateOCR(benchmark::State& st) {
  (void)BenchDir();  // points the session factory at the runtime library
  const std::string models = std::string(fp::testing::SourceRoot()) + "/third_party/models/";
  TimedSession det(OpenOurs(models + "ch_PP-OCRv4_det_infer.onnx", "x", "sigmoid_0.tmp_0"));
  TimedSession rec(OpenOurs(models + "ch_PP-OCRv4_rec_infer.onnx", "x", "softmax_11.tmp_0"));
  auto charset = LoadCharset(models + "ppocr_keys_v1.txt");
  if (!charset) std::abort();
  OCRPipelineOpts o;
  o.Det = &det;
  o.Rec = &rec;
  o.DetModel.InputName = "x";
  o.DetModel.OutputName = "sigmoid_0.tmp_0";
  o.RecModel.InputName = "x";
  o.RecModel.OutputName = "softmax_11.tmp_0";
  o.Charset = std::make_shared<const CharacterList>(*charset);

  constexpr int W = 150, H = 90;
  std::vector<std::uint8_t> crop(W * H * 3);
  std::mt19937 rng(11);
  if (st.range(0) == 0) {
    // A light plate with seven dark glyph blocks on one line.
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const int cell = (x - 10) / 19, inCell = (x - 10) % 19;
        const bool ink = y > 28 && y < 62 && x >= 10 && cell < 7 && inCell > 3 && inCell < 15 && ((x + y) % 5 != 0);
        const auto v = static_cast<std::uint8_t>((ink ? 30 : 220) + rng() % 16);
        for (int c = 0; c < 3; ++c) crop[(y * W + x) * 3 + c] = v;
      }
    }
  } else {
    for (auto& b : crop) b = static_cast<std::uint8_t>(64 + rng() % 128);
  }
  (void)OcrPipeline(crop.data(), crop.size(), W, H, o);  // warm-up
  det.ms = rec.ms = 0;
  det.runs = rec.runs = 0;
  double total = 0;
  int n = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto r = OcrPipeline(crop.data(), crop.size(), W, H, o);
    total += Ms(Clock::now() - t0);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  st.counters["ocr_ms"] = total / n;
  st.counters["det_ms"] = det.ms / n;
  st.counters["rec_ms"] = rec.ms / n;
  st.counters["rec_runs"] = static_cast<double>(rec.runs) / n;
}
BENCHMARK(BM_PlateOCR)->Arg(0)->Arg(1)->ArgName("noise")->Iterations(30)->Unit(benchmark::kMillisecond);



void BM_SinkToPendingRow(benchmark::State& st) {
  const std::string dir = BenchDir();
  auto log = std::make_shared<fp::storage::SlowQueryLog>(50, std::chrono::milliseconds(100));
  auto store = fp::storage::OpenWith(fp::Context::Background(), dir + "/state.db", {log});
  if (!store) std::abort();
  auto events = std::make_shared<fp::repositories::EventsRepo>((*store)->DB());

  EmitterOpts eo;
  eo.BaseDir = dir + "/blobs/events";
  eo.Events = EventsRepoStore(events);
  auto emitter = std::make_shared<EventEmitter>(eo);

  // The tiny detector that finds one car (class 2 at 0.95) on a 32 x 32
  // input whatever the picture.
  auto session = std::make_shared<TimedSession>(OpenOurs(dir + "/yolo_det.onnx", "images", "output0"));
  DetectorEntry entry;
  entry.Name = kDefaultCocoModel;
  entry.Path = dir + "/yolo_det.onnx";
  entry.ImgSz = 32;
  entry.ClassNames = {"person", "bicycle", "car"};
  entry.KindClassMap = {{"vehicle", {1, 2}}, {"person", {0}}};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies, cpus;
  int done = 0;
  // Only the worker thread writes it (one job at a time).
  double jobCpuStart = 0;
  DetectorModels models;
  models.Entry = [&](std::string_view) { return &entry; };
  models.Session = [&](std::string_view) -> TensorRunner* { return session.get(); };
  DetectorHooks hooks;
  // Each kept detection goes to the emitter at once (no stacking window),
  // and the time is taken when its row is committed.
  hooks.Stack = [&](std::string_view, std::string_view, const Rect&, float, EmitInput in) {
    auto ev = emitter->Emit(fp::Context::Background(), in);
    const auto now = std::chrono::system_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - in.CapturedAt).count() -
                      Ms(TimedSession::Last());
    const double cpu = ThreadCpuMs() - jobCpuStart;
    {
      std::lock_guard lk(mu);
      if (ev && !ev->ID.empty()) {
        latencies.push_back(ms);
        cpus.push_back(cpu);
      }
      ++done;
    }
    cv.notify_all();
    return StackOutcome{true, false, -1};
  };
  DetectorRunners runners({}, models, hooks);

  auto queue = std::make_shared<Queue>(8);
  SinkOpts so;
  so.Queues = {{kQueueCoco, queue}};
  so.TaskToModel = DefaultTaskToModel();
  Sink sink(so);
  PoolOpts po;
  po.Queue = queue;
  po.Model = kQueueCoco;
  po.Run = [&](Job j) {
    jobCpuStart = ThreadCpuMs();
    runners.RunCocoDetection(j.DeviceID, j.Task, std::move(j.Frame), j.Regions);
  };
  Pool pool(po);
  auto [ctx, cancel] = fp::Context::Background().WithCancel();
  std::thread workers([&, c = ctx] { (void)pool.Run(c); });

  fp::streamcapture::FramePool frames(8);
  std::vector<std::uint8_t> picture(1280 * 720 * 3);
  std::mt19937 rng(9);
  if (st.range(0) == 0) {
    // White noise: the encoder's worst case.
    for (auto& b : picture) b = static_cast<std::uint8_t>(64 + rng() % 128);
  } else {
    // Camera-like: broad coloured areas and a sensor's grain (the capacity
    // benchmark's clip).
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const int bar = x * 7 / 1280;
        for (int c = 0; c < 3; ++c) {
          const int base = ((bar + c) % 3 == 0 ? 200 : 40) + y / 24;
          const int v = base + static_cast<int>(rng() % 25) - 12;
          picture[(static_cast<std::size_t>(y) * 1280 + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
        }
      }
    }
  }
  int sent = 0;
  for (auto _ : st) {
    auto f = frames.Get(1280, 720);
    std::copy(picture.begin(), picture.end(), f->BGR.begin());
    f->DeviceID = "cam-1";
    f->Stream = "main";
    f->CapturedAt = std::chrono::system_clock::now();
    sink.OnFrame("cam-1", "vehicle", std::move(f));
    ++sent;
    // One frame at a time: the figure is the path's own latency, not a queue.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done >= sent; });
  }
  cancel();
  workers.join();
  auto pct = [](std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  st.counters["events"] = static_cast<double>(latencies.size());
  st.counters["p50_ms"] = pct(latencies, 0.50);
  st.counters["p99_ms"] = pct(latencies, 0.99);
  // The worker's own CPU time per event (model included; it is tiny here):
  // the rest of the latency is waiting on the disk and on the scheduler.
  st.counters["cpu_p50_ms"] = pct(cpus, 0.50);
  std::error_code ec;
  std::filesystem::remove_all(dir + "/blobs", ec);
}
BENCHMARK(BM_SinkToPendingRow)->Arg(0)->Arg(1)->ArgName("camera")->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
