// SPDX-License-Identifier: Apache-2.0
// The libFuzzer driver of every target, built once per target with
// PORTOLAN_FUZZ_TARGET naming it: the body and its invariants, and the
// structure-aware mutator and crossover that libFuzzer calls for each new
// input, are the target's own (fuzz/<target>/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/lib/FuzzBodies.h"

namespace {

const portolan::fuzz::FuzzTarget &Target() {
  static const portolan::fuzz::FuzzTarget *Named = [] {
    for (const auto &T : portolan::fuzz::FuzzTargets()) {
      if (std::string_view(T.Name) == PORTOLAN_FUZZ_TARGET) return &T;
    }
    std::abort();  // the build names a target that does not exist
  }();
  return *Named;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  Target().Run({Data, Size});
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize,
                                               unsigned int Seed) {
  return Target().Mutate(Data, Size, MaxSize, Seed, LLVMFuzzerMutate);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t *Data1, std::size_t Size1,
                                                 const std::uint8_t *Data2, std::size_t Size2, std::uint8_t *Out,
                                                 std::size_t MaxOutSize, unsigned int Seed) {
  return Target().Cross({Data1, Size1}, {Data2, Size2}, Out, MaxOutSize, Seed);
}
