// SPDX-License-Identifier: Apache-2.0
// fuzz_entry's mutator: an input decoded into its run parameters, its placed
// table and the window its segments make, one of them mutated at its own level
// (a fault planned, a query's name taken from a store, an entry's base, a
// volume's file), then encoded again; once in five, libFuzzer's own byte
// mutation of the whole input.
#include <algorithm>
#include <cstring>

#include "FlashMap.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/WindowMutator.h"

namespace portolan::fuzz {
namespace {

EntryQuery SomeQuery(Mutation &M, const Hints &H) {
  EntryQuery Q;
  Q.IsGet = M.OneIn(2);
  if (!Q.IsGet) {
    static constexpr std::uint8_t kTypes[] = {0, 1, 2, 4, 0xFE, 0xFF};
    Q.AreaType = M.OneIn(4) ? static_cast<std::uint8_t>(M.Below(256)) : kTypes[M.Below(std::size(kTypes))];
    return Q;
  }
  Q.Get.Name = H.Name(M);
  if (Q.Get.Name.size() > 31) Q.Get.Name.resize(31);  // what an input holds
  Q.Get.DataSize = static_cast<std::uint16_t>(M.OneIn(3) ? M.Interesting(16, 4) : M.Below(65));
  Q.Get.NullName = M.OneIn(16);
  Q.Get.NullData = M.OneIn(12);
  Q.Get.NullDataSize = M.OneIn(16);
  return Q;
}

void MutateParams(EntryInput &P, Mutation &M, const Hints &H) {
  switch (M.Weighted({2, 2, 3, 2, 1, 1, 4, 5})) {
    case 0:
      P.WindowIndex = static_cast<std::uint8_t>(M.Below(std::size(kEntryWindowSizes)));
      break;
    case 1:
      P.Place = static_cast<TablePlace>(M.Below(4));
      break;
    case 2:
      P.BootFv = static_cast<BootFvChoice>(M.Weighted({6, 2, 2, 1}));
      P.BootFvValue = M.OneIn(2) ? H.Address(M) : static_cast<std::uint32_t>(M.Interesting(32, P.BootFvValue));
      break;
    case 3:
      switch (M.Below(4)) {
        case 0:
          P.ZeroFill = !P.ZeroFill;
          break;
        case 1:
          P.RoundHobLengths = !P.RoundHobLengths;
          break;
        case 2:
          P.SmallHeap = !P.SmallHeap;
          break;
        default:
          P.RecoveryAlready = !P.RecoveryAlready;
          break;
      }
      break;
    case 4:
      P.HobFill = static_cast<std::uint8_t>(M.Below(256));
      break;
    case 5:
      P.PlaceValue = static_cast<std::uint32_t>(M.Interesting(32, P.PlaceValue));
      break;
    case 6:  // a fault planned, dropped or moved
      MutateList(
          P.Faults, 3, M,
          [&] {
            return PlannedFault{static_cast<FaultService>(M.Below(4)), static_cast<std::uint8_t>(1 + M.Below(16)),
                                static_cast<std::uint8_t>(M.Below(std::size(kFaultStatuses)))};
          },
          [&](PlannedFault &F) {
            F.Nth = static_cast<std::uint8_t>(std::clamp<int>(F.Nth + static_cast<int>(M.Below(5)) - 2, 1, 16));
            if (M.OneIn(3)) F.Which = static_cast<FaultService>(M.Below(4));
          });
      break;
    default:  // a query added, dropped or changed
      MutateList(
          P.Queries, 7, M, [&] { return SomeQuery(M, H); }, [&](EntryQuery &Q) { Q = SomeQuery(M, H); });
      break;
  }
}

}  // namespace

std::size_t MutateEntryInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B) {
  Mutation M(Seed, B);
  if (M.OneIn(5)) return B(Data, Size, MaxSize);
  InputReader In({Data, Size});
  static EntryInput P;
  DecodeEntryInput(In, P);
  Canvas &C = Canvas::Kept(0, EntryWindowSize(P), P.ZeroFill ? 0x00 : 0xFF);
  C.WriteSegments(In);
  Hints H;
  const WindowShapes S = FindShapes(C, H);
  for (const EntryQuery &Q : P.Queries) {
    if (Q.IsGet) H.Names.push_back(Q.Get.Name);
  }
  switch (M.Weighted({3, P.Place == TablePlace::Segments ? 1u : 3u, 10})) {
    case 0:
      MutateParams(P, M, H);
      break;
    case 1:
      if (P.Place == TablePlace::Segments) P.Place = static_cast<TablePlace>(1 + M.Below(3));
      MutateTable(P.Table, 0, M, H);
      if (P.Table.size() > 0xFFFF) P.Table.resize(0xFFFF);
      break;
    default:
      MutateWindow(C, S, M, H);
      break;
  }
  InputWriter W;
  EncodeEntryParams(P, W);
  C.EncodeSegments(W);
  P.Queries.clear();  // the names' memory goes now, not with a later input
  return Emit(W.Data(), Data, Size, MaxSize, B);
}

std::size_t CrossEntryInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                             std::size_t MaxOut, unsigned Seed) {
  Mutation M(Seed, PlainByteMutator);
  auto HeaderOf = [](std::span<const std::uint8_t> Input) {
    InputReader In(Input);
    static EntryInput P;
    DecodeEntryInput(In, P);
    P.Queries.clear();
    return In.Position();
  };
  return CrossInputs(A, HeaderOf(A), B, HeaderOf(B), Out, MaxOut, M);
}

}  // namespace portolan::fuzz
