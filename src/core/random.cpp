/*
 * Fills a buffer from getrandom, keeping a running count so that each retry asks only for the
 * bytes still missing.
 */
#include "core/random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

namespace fp {

bool FillRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace fp
