#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>

namespace fp {

// Fills n bytes at out from getrandom(2), retrying short and interrupted
// reads; false when the source fails.
bool FillRandom(unsigned char* out, std::size_t n);

}  // namespace fp
