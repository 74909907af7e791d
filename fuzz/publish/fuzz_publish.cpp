// libFuzzer driver; the body and its invariants are beside it, and so is the
// structure-aware mutator that libFuzzer calls for every new input.
#include <cstddef>
#include <cstdint>

#include "fuzz/lib/FuzzBodies.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  portolan::fuzz::RunPublish({Data, Size});
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize,
                                               unsigned int Seed) {
  return portolan::fuzz::MutatePublishInput(Data, Size, MaxSize, Seed, LLVMFuzzerMutate);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t *Data1, std::size_t Size1,
                                                 const std::uint8_t *Data2, std::size_t Size2, std::uint8_t *Out,
                                                 std::size_t MaxOutSize, unsigned int Seed) {
  return portolan::fuzz::CrossPublishInputs({Data1, Size1}, {Data2, Size2}, Out, MaxOutSize, Seed);
}
