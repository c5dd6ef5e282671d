#include "app/run.h"

#include <csignal>

#include "logging/logger.h"
#include "version/version.h"

namespace fp::app {

int Main() {
  logging::Default().Info("starting ferrand-pellworth", {{"info", version::Info()}});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  logging::Default().Info("shutdown complete");
  return 0;
}

}  // namespace fp::app
