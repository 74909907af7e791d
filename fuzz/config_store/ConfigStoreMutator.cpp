// SPDX-License-Identifier: Apache-2.0
// fuzz_config_store's mutator: an input decoded into its parameters, its
// lookups and the store (or the primary and fallback stores), whose records
// are mutated at their own level, with the lookups' names taken from the
// store's; once in five, libFuzzer's own byte mutation of the whole input.
#include <algorithm>
#include <cstring>

#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/Shapes.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

StoreLookup SomeLookup(Mutation &M, const Hints &H) {
  StoreLookup L;
  L.Name = static_cast<NameChoice>(M.Weighted({3, 3, 1}));
  L.Literal = H.Name(M);
  L.Pick = static_cast<std::uint8_t>(M.Below(256));
  L.Guid = static_cast<GuidChoice>(M.Weighted({6, 2, 1, 1}));
  L.DataSize = static_cast<std::uint16_t>(M.OneIn(3) ? M.Interesting(16, 4) : M.Below(65));
  L.NullData = M.OneIn(12);
  L.NullDataSize = M.OneIn(16);
  return L;
}

void MutateParams(StoreInput &P, Mutation &M, const Hints &H, std::size_t StoreSize) {
  switch (M.Weighted({1, 1, 2, 1, 2, 2, 3, 5})) {
    case 0:
      P.AgainstTop = !P.AgainstTop;
      break;
    case 1:
      P.ZeroFill = !P.ZeroFill;
      break;
    case 2:
      P.Size = static_cast<StoreSizeChoice>(M.Weighted({6, 3, 1, 1}));
      P.RawSize = static_cast<std::uint32_t>(M.Interesting(32, StoreSize));
      break;
    case 3:
      P.BaseZero = M.OneIn(8);
      break;
    case 4:
      P.ThroughPpi = !P.ThroughPpi;
      break;
    case 5:
      P.PrimaryBytes = static_cast<std::uint16_t>(M.Interesting(16, P.PrimaryBytes));
      break;
    case 6:
      MutateList(
          P.PoolFaults, 3, M, [&] { return static_cast<std::uint8_t>(1 + M.Below(64)); },
          [&](std::uint8_t &Nth) {
            Nth = static_cast<std::uint8_t>(std::clamp<int>(Nth + static_cast<int>(M.Below(5)) - 2, 1, 64));
          });
      break;
    default:
      MutateList(
          P.Lookups, 7, M, [&] { return SomeLookup(M, H); }, [&](StoreLookup &L) { L = SomeLookup(M, H); });
      break;
  }
  for (StoreLookup &L : P.Lookups) {
    if (L.Literal.size() > 23) L.Literal.resize(23);  // what an input holds
  }
}

}  // namespace

std::size_t MutateStoreInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B) {
  Mutation M(Seed, B);
  if (M.OneIn(5)) return B(Data, Size, MaxSize);
  InputReader In({Data, Size});
  StoreInput P;
  DecodeStoreInput(In, P);
  const std::size_t Header = In.Position();
  if (MaxSize <= Header) return B(Data, Size, MaxSize);
  const auto Rest = In.Rest();
  Bytes Store(Rest.begin(), Rest.end());
  // Through the PPI, the primary store's bytes, then the fallback's.
  const std::size_t Split = P.ThroughPpi ? P.PrimaryBytes % (Store.size() + 1) : Store.size();
  Bytes Primary(Store.begin(), Store.begin() + static_cast<std::ptrdiff_t>(Split));
  Bytes Fallback(Store.begin() + static_cast<std::ptrdiff_t>(Split), Store.end());
  Hints H;
  H.Polarity = !P.ZeroFill;
  StoreNames(Primary, H.Names);
  StoreNames(Fallback, H.Names);
  for (const StoreLookup &L : P.Lookups) H.Names.push_back(L.Literal);
  const std::size_t Room = MaxSize - Header;
  if (M.OneIn(4)) {
    MutateParams(P, M, H, Store.size());
  } else if (P.ThroughPpi && M.OneIn(2)) {
    MutateStore(Fallback, Room - std::min(Room, Primary.size()), M, H);
  } else {
    MutateStore(Primary, Room - std::min(Room, Fallback.size()), M, H);
    if (P.ThroughPpi && Primary.size() <= 0xFFFF) P.PrimaryBytes = static_cast<std::uint16_t>(Primary.size());
  }
  Primary.insert(Primary.end(), Fallback.begin(), Fallback.end());
  return Emit(EncodeStoreInput(P, Primary), Data, Size, MaxSize, B);
}

std::size_t CrossStoreInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                             std::size_t MaxOut, unsigned Seed) {
  Mutation M(Seed, PlainByteMutator);
  auto HeaderOf = [](std::span<const std::uint8_t> Input) {
    InputReader In(Input);
    StoreInput P;
    DecodeStoreInput(In, P);
    return In.Position();
  };
  return CrossInputs(A, HeaderOf(A), B, HeaderOf(B), Out, MaxOut, M);
}

}  // namespace portolan::fuzz
