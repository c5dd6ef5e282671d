/*
 * Keeps a locked map from device and stream to a captor and the settings hash it was registered
 * with, and builds per-device status from it. Writers take the lock exclusively while readers
 * share it. Captors are held and handed out as shared pointers, so a reader can go on using one
 * after its entry is gone. ObservedFPS works on a finished snapshot and needs no lock.
 */
#include "streamcapture/registry.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace fp::streamcapture {

nlohmann::json CameraSnapshot::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["DeviceID"] = DeviceID;
  j["Main"] = Main ? Main->ToJSON() : nlohmann::json(nullptr);
  j["Sub"] = Sub ? Sub->ToJSON() : nlohmann::json(nullptr);
  return j;
}

Registry::Registry(std::shared_ptr<Clock> clock) : clock_(OrSystem(std::move(clock))) {}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(const std::string& deviceID, const std::string& stream, std::shared_ptr<Captor> captor,
                        std::string hash) {
  Entry e{std::move(captor), std::move(hash), clock_->Now()};
  std::unique_lock lock(mu_);
  // Registering a pair again overwrites its entry and drops the old captor's reference while mu_
  // is held; Deregister first to get that captor back.
  entries_[Key{deviceID, stream}] = std::move(e);
}

std::pair<std::shared_ptr<Captor>, bool> Registry::Deregister(const std::string& deviceID, const std::string& stream) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(Key{deviceID, stream});
  if (it == entries_.end()) return {nullptr, false};
  auto c = std::move(it->second.captor);
  entries_.erase(it);
  return {std::move(c), true};
}

std::vector<Key> Registry::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<Key> out;
  out.reserve(entries_.size());
  for (const auto& [k, _] : entries_) out.push_back(k);
  return out;
}

bool Registry::ConfigChanged(const std::string& deviceID, const std::string& stream, const std::string& hash) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(Key{deviceID, stream});
  return it == entries_.end() || it->second.hash != hash;
}

std::map<std::string, CameraSnapshot> Registry::Snapshot() const {
  std::vector<std::shared_ptr<Captor>> captors;
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, e] : entries_) captors.push_back(e.captor);
  }
  // Captor counters are atomic: read them outside the registry lock.
  std::map<std::string, CameraSnapshot> out;
  for (const auto& c : captors) {
    if (!c) continue;
    // The first captor of a device creates its element and the second fills the other half.
    // Grouping goes by the captor's own id, not by the registered key.
    auto& cam = out[c->DeviceID()];
    cam.DeviceID = c->DeviceID();
    if (c->Stream() == "main") {
      cam.Main = c->StatusSnapshot();
    } else if (c->Stream() == "sub") {
      cam.Sub = c->StatusSnapshot();
    }
  }
  return out;
}

double ObservedFPS(const CameraSnapshot& cam, SysTime now) {
  if (!cam.Main || cam.Main->StartedAt == SysTime{}) return 0;
  const double secs = std::chrono::duration<double>(now - cam.Main->StartedAt).count();
  // A start at or after now yields 0, not a division by zero or a negative rate.
  return secs > 0 ? static_cast<double>(cam.Main->FramesSinceStart) / secs : 0;
}

}  // namespace fp::streamcapture
