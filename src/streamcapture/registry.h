#pragma once
// What the reconciler started: one captor per (device, stream), with the
// settings hash it was started with.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "streamcapture/captor.h"

namespace fp::streamcapture {

struct Key {
  std::string DeviceID;
  std::string Stream;
  auto operator<=>(const Key&) const = default;
};

// The captors of one device for status readers; Main and Sub are absent
// (null in JSON) when the device has no captor on that stream.
struct CameraSnapshot {
  std::string DeviceID;
  std::optional<CaptorSnapshot> Main;
  std::optional<CaptorSnapshot> Sub;
  // Keys are the field names.
  nlohmann::json ToJSON() const;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<Clock> clock = nullptr);

  void Register(const std::string& deviceID, const std::string& stream, std::shared_ptr<Captor> captor,
                std::string hash);
  // The captor that was registered for the pair, and whether there was one.
  std::pair<std::shared_ptr<Captor>, bool> Deregister(const std::string& deviceID, const std::string& stream);
  std::vector<Key> Keys() const;
  // True when nothing is registered for the pair or its hash differs.
  bool ConfigChanged(const std::string& deviceID, const std::string& stream, const std::string& hash) const;
  // Device id -> its captors' snapshots.
  std::map<std::string, CameraSnapshot> Snapshot() const;

 private:
  struct Entry {
    std::shared_ptr<Captor> captor;
    std::string hash;
    SysTime registered;
  };
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<Key, Entry> entries_;
};

std::shared_ptr<Registry> NewRegistry();

// A camera's observed frame rate at now: the frames its main captor
// delivered since its last ffmpeg launch over the time since that launch;
// 0 without a started main captor. (The captor's lifetime count over the
// time of its last launch would multiply the rate with every reconnect.)
double ObservedFPS(const CameraSnapshot& cam, SysTime now);

}  // namespace fp::streamcapture
