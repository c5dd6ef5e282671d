#include "core/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace fp {

namespace {

// Room for the crash report's handler: its formatting, the backtrace and
// the unwinder's frames, with a wide margin.
constexpr std::size_t kStackBytes = 64 * 1024;

std::size_t PageSize() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

// The calling thread's stack, released at the thread's end once it is no
// longer the one signals run on.
struct ThreadSignalStack {
  void* map = nullptr;
  std::size_t map_bytes = 0;
  void* stack = nullptr;

  ~ThreadSignalStack() {
    if (map == nullptr) return;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == stack && (cur.ss_flags & SS_ONSTACK) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      (void)::sigaltstack(&off, nullptr);
    }
    ::munmap(map, map_bytes);
  }
};

thread_local ThreadSignalStack t_stack;

}  // namespace

bool EnsureSignalStack() {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) != 0) return false;
  if ((cur.ss_flags & SS_DISABLE) == 0) return true;
  if (t_stack.map != nullptr) return false;  // ours was replaced and removed: leave it
  const std::size_t page = PageSize();
  long min = ::sysconf(_SC_MINSIGSTKSZ);
  std::size_t bytes = std::max<std::size_t>(kStackBytes, min > 0 ? static_cast<std::size_t>(min) * 4 : 0);
  bytes = (bytes + page - 1) / page * page;
  void* map = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return false;
  // The lowest page stays unmapped for access, so that an overflow of the
  // handler's own stack faults instead of writing over other memory.
  (void)::mprotect(map, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(map) + page;
  ss.ss_size = bytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(map, bytes + page);
    return false;
  }
  t_stack.map = map;
  t_stack.map_bytes = bytes + page;
  t_stack.stack = ss.ss_sp;
  return true;
}

}  // namespace fp
