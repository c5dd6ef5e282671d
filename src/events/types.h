#pragma once
// The agent's three typed event buses.
#include <memory>
#include <string>

#include "events/bus.h"

namespace fp::events {

// The agent has just obtained an identity (enrolment → platform sync).
struct IdentityReady {};

// Connectivity probing saw the online state change.
struct ConnectivityChanged {
  bool Online = false;
};

// The disk watch's status word changed.
struct StorageChanged {
  std::string Status;
};

inline constexpr std::size_t kIdentityReadyBuffer = 4;
inline constexpr std::size_t kConnectivityChangedBuffer = 16;
inline constexpr std::size_t kStorageChangedBuffer = 16;

std::shared_ptr<Bus<IdentityReady>> NewIdentityReadyBus();
std::shared_ptr<Bus<ConnectivityChanged>> NewConnectivityChangedBus();
std::shared_ptr<Bus<StorageChanged>> NewStorageChangedBus();

// The three instances, created together at start-up.
struct Buses {
  std::shared_ptr<Bus<ConnectivityChanged>> Connectivity;
  std::shared_ptr<Bus<IdentityReady>> Identity;
  std::shared_ptr<Bus<StorageChanged>> Storage;
};
Buses NewBuses();

}  // namespace fp::events
