#pragma once
// The start state of every program this process starts: default handling of every signal and an
// empty signal mask, whatever this process set for itself, plus the caller's own spawn flags.
#include <signal.h>
#include <spawn.h>

namespace linvo::platform {

inline int init_spawn_attributes(posix_spawnattr_t& attr, short extra_flags) {
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  return posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace linvo::platform
