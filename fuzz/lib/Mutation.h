// SPDX-License-Identifier: Apache-2.0
// What the structure-aware mutators share: the random choices of one
// mutation, and the byte-level mutator they hand a field or record to
// (libFuzzer's own, with its dictionary and comparison hints, in the fuzz
// targets; a plain one in the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "fuzz/lib/FuzzSupport.h"

namespace portolan::fuzz {

// Mutates Size bytes at Data in place, up to MaxSize; returns the new size
// (LLVMFuzzerMutate's contract).
using ByteMutator = std::size_t (*)(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize);

// A byte mutator for the normal build, where libFuzzer is absent: flips,
// sets or copies a few bytes.
std::size_t PlainByteMutator(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize);

class Mutation {
 public:
  Mutation(unsigned Seed, ByteMutator Mutator) : Rng_(Seed), Bytes_(Mutator) {}

  // [0, N); 0 when N is 0.
  std::uint32_t Below(std::uint64_t N);
  // True once in N.
  bool OneIn(unsigned N) { return Below(N) == 0; }
  // An index chosen by the weights given.
  std::size_t Weighted(std::initializer_list<unsigned> Weights);
  template <typename T>
  const T &Pick(const std::vector<T> &From) {
    return From[Below(From.size())];
  }
  // A value that catches bounds: 0, 1, all ones, a power of two and its
  // neighbours, Near and its neighbours, or anything; of Bits bits.
  std::uint64_t Interesting(unsigned Bits, std::uint64_t Near);
  // The byte mutator on Data in place, keeping its size.
  void MutateBytes(std::span<std::uint8_t> Data);
  // The byte mutator on Data, which may grow to MaxSize or shrink.
  void MutateBytes(Bytes &Data, std::size_t MaxSize);
  EFI_GUID Guid();  // one of the GUIDs the module names, or a random one

 private:
  std::minstd_rand Rng_;
  ByteMutator Bytes_;
};

// One change to a list that an input holds at most Max items of: one made by
// Make added, one dropped, or one changed by Change.
template <typename T, typename MAKE, typename CHANGE>
void MutateList(std::vector<T> &List, std::size_t Max, Mutation &M, MAKE Make, CHANGE Change) {
  if (List.size() < Max && (List.empty() || M.OneIn(2))) {
    List.insert(List.begin() + M.Below(List.size() + 1), Make());
  } else if (M.OneIn(2)) {
    List.erase(List.begin() + M.Below(List.size()));
  } else {
    Change(List[M.Below(List.size())]);
  }
}

// A mutator's result: Out copied over the input at Data when it fits MaxSize,
// else the byte mutator's work on the input as it was. Returns the new size.
std::size_t Emit(const Bytes &Out, std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, ByteMutator Fallback);

// A crossover of two inputs of one target, each its parameters (the first
// Header bytes) and a body (segments, a volume or a store): one's parameters
// with the other's body, or a body spliced from both, or one's body with the
// other's after it. Returns the size written to Out.
std::size_t CrossInputs(std::span<const std::uint8_t> A, std::size_t AHeader, std::span<const std::uint8_t> B,
                        std::size_t BHeader, std::uint8_t *Out, std::size_t MaxOut, Mutation &M);

// Little-endian fields of a byte string; reads past its end give 0 and writes
// past it are dropped, so that a mutation never has to check.
std::uint64_t GetLe(std::span<const std::uint8_t> Data, std::size_t At, unsigned Width);
void PutLe(Bytes &Data, std::size_t At, unsigned Width, std::uint64_t Value);
void PutGuid(Bytes &Data, std::size_t At, const EFI_GUID &Guid);
bool GuidAt(std::span<const std::uint8_t> Data, std::size_t At, const EFI_GUID &Guid);

}  // namespace portolan::fuzz
