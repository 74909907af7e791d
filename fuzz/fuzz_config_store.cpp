// libFuzzer driver; the body and its invariants are in host/fuzz.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  portolan::fuzz::RunConfigStore({Data, Size});
  return 0;
}
