#pragma once
// The narrow model-session interface the detectors use, the session factory
// over ONNX Runtime, and the choice of execution provider.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "domain/capability.h"

namespace fp::inference {

// Tensor dimensions.
using TensorShape = std::vector<int64_t>;
// Tensor name -> 32-bit float data.
using TensorMap = std::map<std::string, std::vector<float>>;
// Tensor name -> shape.
using ShapeMap = std::map<std::string, TensorShape>;

// What one caller keeps from run to run of its sessions (one per thread:
// it is never shared). The output vectors are reused, and once a session
// knows the shapes of its outputs for an input shape (declared by the model,
// or learnt from an earlier run) the runtime writes straight into them, so a
// run neither allocates nor copies its outputs.
struct RunBuffers {
  // The outputs of the newest run, under their tensor names.
  TensorMap Outputs;

  // Output shapes learnt per session and input shape. Varies marks a model
  // whose outputs did not keep the learnt (or declared) shapes: its runs on
  // that input shape let the runtime allocate.
  struct Learnt {
    const void* Owner = nullptr;
    TensorShape Input;
    ShapeMap Outputs;
    bool Varies = false;
  };
  static constexpr std::size_t kMaxLearnt = 16;
  std::vector<Learnt> Shapes;  // newest last, at most kMaxLearnt

  Learnt* Find(const void* owner, const TensorShape& input);
  // The entry for (owner, input), made when missing (the oldest goes when full).
  Learnt& Slot(const void* owner, const TensorShape& input);
};

// One loaded model. Run may be called from several threads at once; every
// call makes and releases its own tensors.
class Session {
 public:
  virtual ~Session() = default;
  virtual Status Close() = 0;
  // Name of the execution provider the session attached ("cpu", "cuda", ...).
  virtual std::string Provider() const = 0;
  // Runs the model on the input under the session's input name and returns
  // the float outputs under their tensor names (missing outputs left out).
  virtual Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) = 0;
  // Runs like Run, into the caller's buffers: on success buf.Outputs holds
  // exactly the outputs of this run (others left there before are removed).
  // The default runs Run and moves its outputs in.
  virtual Status RunInto(const TensorMap& inputs, const ShapeMap& shapes, RunBuffers& buf);
};

using SessionPtr = std::shared_ptr<Session>;

struct SessionOptions {
  std::string ModelPath;
  std::string InputName;
  std::string OutputName;                  // used when OutputNames is empty
  std::vector<std::string> OutputNames;
  std::vector<std::string> PreferredProvider;  // ordered, lower-case names
  int IntraOpNumThreads = 0;               // 0 or less: the runtime's default
  int InterOpNumThreads = 0;
};

using SessionFactory = std::function<Result<SessionPtr>(const SessionOptions&)>;

// Provider names.
inline constexpr std::string_view kProviderTensorRT = "tensorrt";
inline constexpr std::string_view kProviderCUDA = "cuda";
inline constexpr std::string_view kProviderOpenVINO = "openvino";
inline constexpr std::string_view kProviderCoreML = "coreml";
inline constexpr std::string_view kProviderCPU = "cpu";

// "tensorrt", "cuda", "openvino", "cpu": used when no list is given.
std::vector<std::string> DefaultProviders();

// The ONNX Runtime session factory: loads the runtime once per process
// (from ORT_DYLIB_PATH), attaches the first preferred provider that
// attaches, and creates the session.
Result<SessionPtr> DefaultSessionFactory(const SessionOptions& opts);

// The preference list for a host from its operating-system name and the
// GPUs of its capability document.
std::vector<std::string> AutoDetectProvidersFor(std::string_view os, const std::vector<domain::GPUInfo>& gpus);

// The runtime library's path candidates: ORT_DYLIB_PATH when set and not
// empty, else none.
std::vector<std::string> OrtSharedLibraryCandidates();
// The library to open: the first candidate that exists, else the bare name
// "onnxruntime.so" for the dynamic loader's search path.
std::string OrtSharedLibraryPath(const std::vector<std::string>& candidates);

struct OrtRuntimeHandle;

// Loads the runtime library and creates its environment at most once, also
// when called from several threads; after a failure ("onnxruntime init:
// ...") nothing is kept and the next call tries again. The process has one
// (behind InitOnce and DefaultSessionFactory); tests may make their own.
class OrtRuntimeLoader {
 public:
  OrtRuntimeLoader() = default;
  // Releases its reference to the environment; the library stays loaded.
  ~OrtRuntimeLoader();
  OrtRuntimeLoader(const OrtRuntimeLoader&) = delete;
  OrtRuntimeLoader& operator=(const OrtRuntimeLoader&) = delete;
  Status Ensure();
  bool Loaded() const { return rt_.load(std::memory_order_acquire) != nullptr; }
  const OrtRuntimeHandle* Handle() const { return rt_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<const OrtRuntimeHandle*> rt_{nullptr};
};

// Ensures the process's runtime (the factory calls it on every request).
Status InitOnce();

}  // namespace fp::inference
