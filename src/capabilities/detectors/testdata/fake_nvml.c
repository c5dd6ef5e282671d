/* A stand-in for the GPU management library, loaded by the detector tests
 * through the same dlopen path as the real one. Behaviour is chosen by the
 * environment variable FAKE_NVML_MODE: "" (three devices, the second one
 * unreachable), "noinit", "nocount", "nocuda". */
#include <stdlib.h>
#include <string.h>

static int shutdowns;
static int inits;

static const char* mode(void) {
  const char* m = getenv("FAKE_NVML_MODE");
  return m ? m : "";
}

int fake_nvml_shutdowns(void) { return shutdowns; }
int fake_nvml_inits(void) { return inits; }

int nvmlInit_v2(void) {
  if (strcmp(mode(), "noinit") == 0) return 9;
  inits++;
  return 0;
}

int nvmlShutdown(void) {
  shutdowns++;
  return 0;
}

int nvmlDeviceGetCount_v2(unsigned* n) {
  if (strcmp(mode(), "nocount") == 0) return 999;
  *n = 3;
  return 0;
}

int nvmlSystemGetDriverVersion(char* buf, unsigned len) {
  strncpy(buf, "550.54.14", len);
  return 0;
}

int nvmlSystemGetCudaDriverVersion(int* v) {
  if (strcmp(mode(), "nocuda") == 0) return 3;
  *v = 12040;
  return 0;
}

static int devices[3];

int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** d) {
  if (i == 1 || i > 2) return 2;
  *d = &devices[i];
  return 0;
}

int nvmlDeviceGetName(void* d, char* buf, unsigned len) {
  if (d != &devices[0]) return 3;
  strncpy(buf, "Fake GPU Zero", len);
  return 0;
}

struct figures {
  unsigned long long total, free, used;
};

int nvmlDeviceGetMemoryInfo(void* d, struct figures* m) {
  if (d != &devices[0]) return 3;
  m->total = 8ULL * 1024 * 1024 * 1024 + 1048575ULL;
  m->free = 0;
  m->used = 0;
  return 0;
}
