// libFuzzer driver; the body and its invariants are beside it.
#include <cstddef>
#include <cstdint>

#include "fuzz/lib/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  portolan::fuzz::RunPublish({Data, Size});
  return 0;
}
