// ONNX Runtime behind the Session interface. The library is opened at run
// time with dlopen (nothing links against it at build time) and driven
// through its C API, which it hands out from OrtGetApiBase.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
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

// What the model declares of one output: a float tensor of fully known
// dimensions can be allocated by the caller before the run.
struct DeclaredOutput {
  bool Float = false;
  TensorShape Shape;  // empty when a dimension is symbolic or unknown
};

// The declared type and shape of each named output (in the order given);
// an output the model does not name is declared as nothing.
std::vector<DeclaredOutput> DeclaredOutputs(const OrtApi* api, const ::OrtSession* session,
                                            const std::vector<std::string>& names) {
  std::vector<DeclaredOutput> out(names.size());
  std::size_t count = 0;
  OrtAllocator* alloc = nullptr;
  if (!Succeeded(api, api->SessionGetOutputCount(session, &count)) ||
      !Succeeded(api, api->GetAllocatorWithDefaultOptions(&alloc))) {
    return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    if (!Succeeded(api, api->SessionGetOutputName(session, i, alloc, &raw))) continue;
    const std::string name(raw);
    (void)Succeeded(api, api->AllocatorFree(alloc, raw));
    auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) continue;
    DeclaredOutput& d = out[static_cast<std::size_t>(at - names.begin())];
    OrtTypeInfo* type = nullptr;
    if (!Succeeded(api, api->SessionGetOutputTypeInfo(session, i, &type))) continue;
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t dims = 0;
    if (Succeeded(api, api->CastTypeInfoToTensorInfo(type, &info)) && info != nullptr &&
        Succeeded(api, api->GetTensorElementType(info, &elem)) && Succeeded(api, api->GetDimensionsCount(info, &dims))) {
      d.Float = elem == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
      TensorShape shape(dims);
      if (Succeeded(api, api->GetDimensions(info, shape.data(), dims)) &&
          std::all_of(shape.begin(), shape.end(), [](int64_t v) { return v > 0; })) {
        d.Shape = std::move(shape);
      }
    }
    api->ReleaseTypeInfo(type);
  }
  return out;
}

std::size_t ElementCount(const TensorShape& shape) {
  std::size_t n = 1;
  for (int64_t v : shape) n *= static_cast<std::size_t>(v);
  return n;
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
    declared_ = DeclaredOutputs(rt_->api, session_, outputs_);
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
    RunBuffers buf;
    if (auto st = RunInto(inputs, shapes, buf); !st) return std::unexpected(st.error());
    return std::move(buf.Outputs);
  }

  Status RunInto(const TensorMap& inputs, const ShapeMap& shapes, RunBuffers& buf) override {
    auto in = inputs.find(opts_.InputName);
    if (in == inputs.end()) return Fail("input " + Quote(opts_.InputName) + " missing");
    auto shape = shapes.find(opts_.InputName);
    if (shape == shapes.end()) return Fail("shape for " + Quote(opts_.InputName) + " missing");

    std::shared_lock lk(mu_);
    if (session_ == nullptr) return Fail("session closed");
    RunBuffers::Learnt* learnt = buf.Find(this, shape->second);
    if (learnt == nullptr || !learnt->Varies) {
      auto bound = RunOnce(in->second, shape->second, buf, learnt, true);
      if (bound) return Ok();
      // Outputs written in place that the model did not fill as it said or
      // as it did before: the same input again, the runtime allocating.
      if (!bound.error().empty()) return std::unexpected(bound.error().front());
      buf.Slot(this, shape->second).Varies = true;
      learnt = buf.Find(this, shape->second);
    }
    auto plain = RunOnce(in->second, shape->second, buf, learnt, false);
    if (!plain) return std::unexpected(plain.error().front());
    return Ok();
  }

 private:
  // One run. With bind, every output whose shape is known is allocated in
  // buf before the run and written there by the runtime; the others are
  // copied out afterwards (their shapes learnt). A failure of a run that
  // bound outputs comes back as no error at all, so that the caller runs
  // again without binding.
  std::expected<void, std::vector<Error>> RunOnce(const std::vector<float>& input, const TensorShape& inShape,
                                                  RunBuffers& buf, RunBuffers::Learnt* learnt, bool bind) {
    const OrtApi* api = rt_->api;
    auto fail = [](Error e) { return std::unexpected(std::vector<Error>{std::move(e)}); };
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
    auto* data = const_cast<float*>(input.data());
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(mem_, data, input.size() * sizeof(float), inShape.data(),
                                                           inShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                           &vals.input)) {
      return fail(Wrap("input tensor", StatusError(api, st)));
    }
    std::vector<bool> bound(outputs_.size(), false);
    bool anyBound = false;
    for (std::size_t i = 0; bind && i < outputs_.size(); ++i) {
      if (!declared_[i].Float) continue;
      const TensorShape* known = declared_[i].Shape.empty() ? nullptr : &declared_[i].Shape;
      if (known == nullptr && learnt != nullptr) {
        auto it = learnt->Outputs.find(outputs_[i]);
        if (it != learnt->Outputs.end()) known = &it->second;
      }
      if (known == nullptr) continue;
      std::vector<float>& dst = buf.Outputs[outputs_[i]];
      dst.resize(ElementCount(*known));
      if (!Succeeded(api, api->CreateTensorWithDataAsOrtValue(mem_, dst.data(), dst.size() * sizeof(float),
                                                              known->data(), known->size(),
                                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                              &vals.outputs[i]))) {
        vals.outputs[i] = nullptr;
        continue;
      }
      bound[i] = true;
      anyBound = true;
    }
    const char* inName = opts_.InputName.c_str();
    const OrtValue* inVal = vals.input;
    if (OrtStatus* st = api->Run(session_, nullptr, &inName, &inVal, 1, outputPtrs_.data(), outputPtrs_.size(),
                                 vals.outputs.data())) {
      if (anyBound) {
        api->ReleaseStatus(st);
        return std::unexpected(std::vector<Error>{});
      }
      return fail(Wrap("session run", StatusError(api, st)));
    }

    ShapeMap seen;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (bound[i]) continue;
      OrtValue* v = vals.outputs[i];
      if (v == nullptr) {
        buf.Outputs.erase(outputs_[i]);
        continue;
      }
      auto notFloat = [&] { return fail(Error("output " + Quote(outputs_[i]) + " is not a float32 tensor")); };
      int isTensor = 0;
      if (!Succeeded(api, api->IsTensor(v, &isTensor)) || !isTensor) return notFloat();
      OrtTensorTypeAndShapeInfo* info = nullptr;
      if (!Succeeded(api, api->GetTensorTypeAndShape(v, &info))) return notFloat();
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      std::size_t count = 0, dims = 0;
      bool ok = Succeeded(api, api->GetTensorElementType(info, &type)) &&
                Succeeded(api, api->GetTensorShapeElementCount(info, &count)) &&
                Succeeded(api, api->GetDimensionsCount(info, &dims));
      TensorShape outShape(dims);
      ok = ok && Succeeded(api, api->GetDimensions(info, outShape.data(), dims));
      api->ReleaseTensorTypeAndShapeInfo(info);
      if (!ok || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return notFloat();
      void* raw = nullptr;
      if (OrtStatus* st = api->GetTensorMutableData(v, &raw)) {
        return fail(Wrap("output " + Quote(outputs_[i]), StatusError(api, st)));
      }
      const float* f = static_cast<const float*>(raw);
      buf.Outputs[outputs_[i]].assign(f, f + count);
      seen.emplace(outputs_[i], std::move(outShape));
    }
    // Nothing but this run's outputs is left in the buffers.
    std::erase_if(buf.Outputs, [&](const auto& kv) {
      return std::find(outputs_.begin(), outputs_.end(), kv.first) == outputs_.end();
    });
    if (bind && !seen.empty()) {
      RunBuffers::Learnt& slot = buf.Slot(this, inShape);
      for (auto& [name, s] : seen) slot.Outputs[name] = std::move(s);
    }
    return {};
  }

  const Runtime* rt_;
  mutable std::shared_mutex mu_;  // runs share it; Close takes it alone
  ::OrtSession* session_;
  OrtMemoryInfo* mem_;
  SessionOptions opts_;
  std::string provider_;
  std::vector<std::string> outputs_;
  std::vector<const char*> outputPtrs_;
  std::vector<DeclaredOutput> declared_;  // per output name, read once
};

}  // namespace

RunBuffers::Learnt* RunBuffers::Find(const void* owner, const TensorShape& input) {
  for (auto& l : Shapes) {
    if (l.Owner == owner && l.Input == input) return &l;
  }
  return nullptr;
}

RunBuffers::Learnt& RunBuffers::Slot(const void* owner, const TensorShape& input) {
  if (Learnt* l = Find(owner, input)) return *l;
  if (Shapes.size() >= kMaxLearnt) Shapes.erase(Shapes.begin());
  Shapes.push_back(Learnt{owner, input, {}, false});
  return Shapes.back();
}

Status Session::RunInto(const TensorMap& inputs, const ShapeMap& shapes, RunBuffers& buf) {
  auto out = Run(inputs, shapes);
  if (!out) return std::unexpected(out.error());
  buf.Outputs = std::move(*out);
  return Ok();
}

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

  // The runtime's pool threads spin after each parallel step by default.
  // Every model has a pool of its own and the pools run side by side, so
  // spinning threads take the cores from the ones with work. Measured on a
  // busy box (one camera, every model at work): with spinning the object
  // detector's queue dropped frames and events took 4 s at p99; without,
  // no drops there, 1.6 s, and a fifth less CPU. A short spin (50 to 100
  // microseconds) did the same work on 0.5 core more. A lone session runs
  // up to a sixth faster spinning; the agent never has one alone.
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    if (OrtStatus* st = api->AddSessionConfigEntry(so, key, "0")) {
      return FailWrap(std::string("onnxruntime ") + key, StatusError(api, st));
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
