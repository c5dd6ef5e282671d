#include "core/thread_name.h"

#include <pthread.h>

#include "core/signal_stack.h"

namespace fp {

std::string ThreadNameOf(std::string_view name) { return std::string(name.substr(0, kMaxThreadName)); }

void NameThread(std::string_view name) {
  // Here since every thread the agent starts names itself as it starts.
  (void)EnsureSignalStack();
  if (name.empty()) return;
  const std::string cut = ThreadNameOf(name);
  // Fails only for a name too long, which the cut rules out.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

void NameThread(std::jthread& t, std::string_view name) {
  if (name.empty() || !t.joinable()) return;
  const std::string cut = ThreadNameOf(name);
  (void)pthread_setname_np(t.native_handle(), cut.c_str());
}

}  // namespace fp
