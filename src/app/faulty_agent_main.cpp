// The agent with a native fault on request, for the crash tests only: built
// with the tests, never installed. FP_TEST_NATIVE_FAULT_MODEL names the
// queue whose jobs raise SIGSEGV on the worker thread, where a crash inside
// the model runtime would happen; the production binary has no such switch.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "app/run.h"
#include "app/sanitizer_options.h"
#include "inference/workers.h"

namespace {

const char* g_target = nullptr;

void FaultIn(const char* model) {
  if (std::strcmp(model, g_target) == 0) ::raise(SIGSEGV);
}

}  // namespace

int main(int, char**) {
  g_target = std::getenv("FP_TEST_NATIVE_FAULT_MODEL");
  if (g_target != nullptr && *g_target != '\0') fp::inference::SetJobFaultHookForTests(FaultIn);
  return fp::app::Main();
}
