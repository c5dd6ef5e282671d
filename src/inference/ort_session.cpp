// ONNX Runtime behind the Session interface. The library is opened at run
// time with dlopen (nothing links against it at build time) and driven
// through its C API, which it hands out from OrtGetApiBase.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <onnxruntime_c_api.h>

#include "core/strings.h"
#include "inference/session.h"

namespace fp::inference {

namespace {

// The oldest API version that has every call used here; a newer library
// still offers it, so the agent runs with any library from 1.17 on.
constexpr uint32_t kOrtAPIVersion = 17;

using CoreMLAppendFn = OrtStatus* (*)(OrtSessionOptions*, uint32_t);

}  // namespace

struct OrtRuntimeHandle {
  void* lib = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  CoreMLAppendFn coreml = nullptr;  // present only in Apple builds
};

namespace {

using Runtime = OrtRuntimeHandle;

// Takes the status's message and releases it.
Error StatusError(const OrtApi* api, OrtStatus* st) {
  std::string msg = api->GetErrorMessage(st);
  api->ReleaseStatus(st);
  return Error(msg);
}

// True when st is success; a failure status is released.
bool Succeeded(const OrtApi* api, OrtStatus* st) {
  if (st == nullptr) return true;
  api->ReleaseStatus(st);
  return false;
}

Result<const Runtime*> LoadRuntime() {
  std::string path = OrtSharedLibraryPath(OrtSharedLibraryCandidates());
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    return FailWrap("onnxruntime init", Error(e ? e : ("dlopen " + path + " failed")));
  }
  auto getBase = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(lib, "OrtGetApiBase"));
  if (getBase == nullptr) {
    ::dlclose(lib);
    return FailWrap("onnxruntime init", Error(path + ": no OrtGetApiBase"));
  }
  const OrtApiBase* base = getBase();
  const OrtApi* api = base ? base->GetApi(kOrtAPIVersion) : nullptr;
  if (api == nullptr) {
    std::string ver = base && base->GetVersionString ? base->GetVersionString() : "unknown";
    ::dlclose(lib);
    return FailWrap("onnxruntime init",
                    Error(path + " (version " + ver + ") does not offer API version " + std::to_string(kOrtAPIVersion)));
  }
  OrtEnv* env = nullptr;
  if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ferrand-pellworth", &env)) {
    Error err = StatusError(api, st);
    ::dlclose(lib);
    return FailWrap("onnxruntime init", err);
  }
  // The runtime stays loaded for the life of the process.
  return new Runtime{lib, api, env,
                     reinterpret_cast<CoreMLAppendFn>(::dlsym(lib, "OrtSessionOptionsAppendExecutionProvider_CoreML"))};
}

OrtRuntimeLoader& ProcessRuntime() {
  // Never destroyed: sessions may outlive static destruction.
  static OrtRuntimeLoader* loader = new OrtRuntimeLoader();
  return *loader;
}

Result<const Runtime*> EnsureRuntime() {
  if (auto st = ProcessRuntime().Ensure(); !st) return std::unexpected(st.error());
  return ProcessRuntime().Handle();
}

// Attaches the first provider of the list that attaches; returns its name,
// "cpu" when none does (the runtime's own CPU execution).
std::string AttachProvider(const Runtime& rt, OrtSessionOptions* so, const std::vector<std::string>& preferred) {
  const OrtApi* api = rt.api;
  for (const auto& name : preferred) {
    if (name == kProviderCPU) return std::string(kProviderCPU);
    if (name == kProviderCUDA) {
      OrtCUDAProviderOptionsV2* o = nullptr;
      if (!Succeeded(api, api->CreateCUDAProviderOptions(&o))) continue;
      bool ok = Succeeded(api, api->SessionOptionsAppendExecutionProvider_CUDA_V2(so, o));
      api->ReleaseCUDAProviderOptions(o);
      if (ok) return name;
    } else if (name == kProviderTensorRT) {
      OrtTensorRTProviderOptionsV2* o = nullptr;
      if (!Succeeded(api, api->CreateTensorRTProviderOptions(&o))) continue;
      bool ok = Succeeded(api, api->SessionOptionsAppendExecutionProvider_TensorRT_V2(so, o));
      api->ReleaseTensorRTProviderOptions(o);
      if (ok) return name;
    } else if (name == kProviderOpenVINO) {
      if (Succeeded(api, api->SessionOptionsAppendExecutionProvider_OpenVINO_V2(so, nullptr, nullptr, 0))) return name;
    } else if (name == kProviderCoreML) {
      if (rt.coreml != nullptr && Succeeded(api, rt.coreml(so, 0))) return name;
    }
    // Any other name is not a provider this agent knows: skipped.
  }
  return std::string(kProviderCPU);
}

class RealSession final : public Session {
 public:
  RealSession(const Runtime* rt, ::OrtSession* session, OrtMemoryInfo* mem, SessionOptions opts, std::string provider)
      : rt_(rt), session_(session), mem_(mem), opts_(std::move(opts)), provider_(std::move(provider)) {
    if (opts_.OutputNames.empty()) {
      outputs_.push_back(opts_.OutputName);
    } else {
      outputs_ = opts_.OutputNames;
    }
    for (const auto& n : outputs_) outputPtrs_.push_back(n.c_str());
  }

  ~RealSession() override {
    (void)Close();
    rt_->api->ReleaseMemoryInfo(mem_);
  }

  Status Close() override {
    std::unique_lock lk(mu_);
    if (session_ == nullptr) return Ok();
    rt_->api->ReleaseSession(session_);
    session_ = nullptr;
    return Ok();
  }

  std::string Provider() const override { return provider_; }

  Result<TensorMap> Run(const TensorMap& inputs, const ShapeMap& shapes) override {
    const OrtApi* api = rt_->api;
    auto in = inputs.find(opts_.InputName);
    if (in == inputs.end()) return Fail("input " + Quote(opts_.InputName) + " missing");
    auto shape = shapes.find(opts_.InputName);
    if (shape == shapes.end()) return Fail("shape for " + Quote(opts_.InputName) + " missing");

    std::shared_lock lk(mu_);
    if (session_ == nullptr) return Fail("session closed");

    // Every value made for this run is released on every path.
    struct Values {
      const OrtApi* api;
      OrtValue* input = nullptr;
      std::vector<OrtValue*> outputs;
      ~Values() {
        if (input) api->ReleaseValue(input);
        for (OrtValue* v : outputs)
          if (v) api->ReleaseValue(v);
      }
    } vals{api, nullptr, std::vector<OrtValue*>(outputs_.size(), nullptr)};

    // The runtime only reads the input buffer.
    auto* data = const_cast<float*>(in->second.data());
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(mem_, data, in->second.size() * sizeof(float),
                                                           shape->second.data(), shape->second.size(),
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &vals.input)) {
      return FailWrap("input tensor", StatusError(api, st));
    }
    const char* inName = opts_.InputName.c_str();
    const OrtValue* inVal = vals.input;
    if (OrtStatus* st = api->Run(session_, nullptr, &inName, &inVal, 1, outputPtrs_.data(), outputPtrs_.size(),
                                 vals.outputs.data())) {
      return FailWrap("session run", StatusError(api, st));
    }

    TensorMap out;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      OrtValue* v = vals.outputs[i];
      if (v == nullptr) continue;
      auto notFloat = [&] { return Fail("output " + Quote(outputs_[i]) + " is not a float32 tensor"); };
      int isTensor = 0;
      if (!Succeeded(api, api->IsTensor(v, &isTensor)) || !isTensor) return notFloat();
      OrtTensorTypeAndShapeInfo* info = nullptr;
      if (!Succeeded(api, api->GetTensorTypeAndShape(v, &info))) return notFloat();
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      std::size_t count = 0;
      bool ok = Succeeded(api, api->GetTensorElementType(info, &type)) &&
                Succeeded(api, api->GetTensorShapeElementCount(info, &count));
      api->ReleaseTensorTypeAndShapeInfo(info);
      if (!ok || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return notFloat();
      void* raw = nullptr;
      if (OrtStatus* st = api->GetTensorMutableData(v, &raw)) {
        return FailWrap("output " + Quote(outputs_[i]), StatusError(api, st));
      }
      const float* f = static_cast<const float*>(raw);
      out[outputs_[i]] = std::vector<float>(f, f + count);
    }
    return out;
  }

 private:
  const Runtime* rt_;
  mutable std::shared_mutex mu_;  // runs share it; Close takes it alone
  ::OrtSession* session_;
  OrtMemoryInfo* mem_;
  SessionOptions opts_;
  std::string provider_;
  std::vector<std::string> outputs_;
  std::vector<const char*> outputPtrs_;
};

}  // namespace

std::vector<std::string> DefaultProviders() {
  return {std::string(kProviderTensorRT), std::string(kProviderCUDA), std::string(kProviderOpenVINO),
          std::string(kProviderCPU)};
}

std::vector<std::string> OrtSharedLibraryCandidates() {
  const char* v = std::getenv("ORT_DYLIB_PATH");
  if (v == nullptr || *v == '\0') return {};
  return {v};
}

std::string OrtSharedLibraryPath(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st{};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "onnxruntime.so";
}

Status OrtRuntimeLoader::Ensure() {
  if (rt_.load(std::memory_order_acquire) != nullptr) return Ok();
  std::lock_guard lk(mu_);
  if (rt_.load(std::memory_order_acquire) != nullptr) return Ok();
  auto rt = LoadRuntime();
  if (!rt) return std::unexpected(rt.error());
  rt_.store(*rt, std::memory_order_release);
  return Ok();
}

OrtRuntimeLoader::~OrtRuntimeLoader() {
  if (const OrtRuntimeHandle* rt = rt_.load(std::memory_order_acquire)) {
    rt->api->ReleaseEnv(rt->env);
    delete rt;
  }
}

Status InitOnce() { return ProcessRuntime().Ensure(); }

Result<SessionPtr> DefaultSessionFactory(const SessionOptions& opts) {
  auto rtr = EnsureRuntime();
  if (!rtr) return std::unexpected(rtr.error());
  const Runtime* rt = *rtr;
  const OrtApi* api = rt->api;

  OrtSessionOptions* so = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&so)) return FailWrap("onnxruntime session options", StatusError(api, st));
  struct OptionsGuard {
    const OrtApi* api;
    OrtSessionOptions* so;
    ~OptionsGuard() { api->ReleaseSessionOptions(so); }
  } guard{api, so};

  if (opts.IntraOpNumThreads > 0) {
    if (OrtStatus* st = api->SetIntraOpNumThreads(so, opts.IntraOpNumThreads)) {
      return FailWrap("onnxruntime intra-op threads=" + std::to_string(opts.IntraOpNumThreads), StatusError(api, st));
    }
  }
  if (opts.InterOpNumThreads > 0) {
    if (OrtStatus* st = api->SetInterOpNumThreads(so, opts.InterOpNumThreads)) {
      return FailWrap("onnxruntime inter-op threads=" + std::to_string(opts.InterOpNumThreads), StatusError(api, st));
    }
  }

  std::string provider = AttachProvider(*rt, so, opts.PreferredProvider);

  ::OrtSession* session = nullptr;
  if (OrtStatus* st = api->CreateSession(rt->env, opts.ModelPath.c_str(), so, &session)) {
    return FailWrap("onnxruntime new session", StatusError(api, st));
  }
  OrtMemoryInfo* mem = nullptr;
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)) {
    api->ReleaseSession(session);
    return FailWrap("onnxruntime new session", StatusError(api, st));
  }
  return std::make_shared<RealSession>(rt, session, mem, opts, std::move(provider));
}

std::vector<std::string> AutoDetectProvidersFor(std::string_view os, const std::vector<domain::GPUInfo>& gpus) {
  bool apple = os == "darwin", nvidia = false, intel = false;
  for (const auto& g : gpus) {
    std::string v = ToLower(g.Vendor);
    apple = apple || v == "apple";
    nvidia = nvidia || v == "nvidia";
    intel = intel || v == "intel";
  }
  if (apple) return {std::string(kProviderCoreML), std::string(kProviderCPU)};
  if (nvidia) return {std::string(kProviderTensorRT), std::string(kProviderCUDA), std::string(kProviderCPU)};
  if (intel) return {std::string(kProviderOpenVINO), std::string(kProviderCPU)};
  return {std::string(kProviderCPU)};
}

}  // namespace fp::inference
