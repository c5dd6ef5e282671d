/*
 * Builds the three event buses, each with the buffer constant of its event type. Every NewBuses
 * call makes a separate set, so publishers and subscribers must share one set to meet.
 */
#include "events/types.h"

namespace fp::events {

std::shared_ptr<Bus<IdentityReady>> NewIdentityReadyBus() {
  return std::make_shared<Bus<IdentityReady>>(kIdentityReadyBuffer);
}
std::shared_ptr<Bus<ConnectivityChanged>> NewConnectivityChangedBus() {
  return std::make_shared<Bus<ConnectivityChanged>>(kConnectivityChangedBuffer);
}
std::shared_ptr<Bus<StorageChanged>> NewStorageChangedBus() {
  return std::make_shared<Bus<StorageChanged>>(kStorageChangedBuffer);
}

Buses NewBuses() {
  return Buses{.Connectivity = NewConnectivityChangedBus(), .Identity = NewIdentityReadyBus(),
               .Storage = NewStorageChangedBus()};
}

}  // namespace fp::events
