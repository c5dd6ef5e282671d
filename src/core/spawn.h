#pragma once
// Child processes start from a known signal state.
#include <signal.h>
#include <spawn.h>

namespace fp {

// Sets attr (already initialised) so the child starts with no signal
// blocked and every signal at its default action, whatever the parent
// blocked or ignored; extraFlags (for example POSIX_SPAWN_SETPGROUP) are
// added to the flags this needs.
inline void ResetSignalsOnSpawn(posix_spawnattr_t& attr, short extraFlags = 0) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace fp
