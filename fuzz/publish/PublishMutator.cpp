// SPDX-License-Identifier: Apache-2.0
// fuzz_publish's mutator: an input decoded into its run parameters, its table
// and the window its segments make (where the main volume the check tests
// lies), one of them mutated at its own level, then encoded again; once in
// five, libFuzzer's own byte mutation of the whole input.
#include <algorithm>
#include <cstring>

#include "FlashMap.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/WindowMutator.h"

namespace portolan::fuzz {
namespace {

// Changes one run parameter. The weights add up to 15, so the planned faults are picked 4 times in
// 15 and the HOB fill byte once.
void MutateParams(PublishInput &P, Mutation &M, const Hints &H) {
  switch (M.Weighted({2, 2, 3, 1, 4, 3})) {
    case 0:
      P.WindowIndex = static_cast<std::uint8_t>(M.Below(std::size(kPublishWindowSizes)));
      break;
    case 1:
      switch (M.Below(5)) {
        case 0:
          P.ZeroFill = !P.ZeroFill;
          break;
        case 1:
          P.RoundHobLengths = !P.RoundHobLengths;
          break;
        case 2:
          P.SmallHeap = !P.SmallHeap;
          break;
        case 3:
          P.AgainstTop = !P.AgainstTop;
          break;
        default:
          P.RecoveryAlready = !P.RecoveryAlready;
          break;
      }
      break;
    case 2:  // the table's place: over a volume, at an area's base, or anywhere
      // RunPublish ignores TableOffset while AgainstTop is set, so the new place would have no
      // effect.
      P.AgainstTop = false;
      // Any 32-bit value will do, as RunPublish takes it modulo the window size: 0x12345 in a
      // window of 0x10000 bytes means 0x2345.
      P.TableOffset =
          M.OneIn(2) ? H.Address(M) - H.WindowBase : static_cast<std::uint32_t>(M.Interesting(32, P.TableOffset));
      break;
    case 3:
      P.HobFill = static_cast<std::uint8_t>(M.Below(256));
      break;
    case 4:
      // EncodePublishParams throws on more than 3 faults, and on more than 7 queries below.
      MutateList(
          P.Faults, 3, M,
          [&] {
            // A status index equal to the size of kFaultStatuses plans a success that does no
            // work.
            return PublishFault{kPublishFaultServices[M.Below(std::size(kPublishFaultServices))],
                                static_cast<std::uint8_t>(1 + M.Below(16)),
                                static_cast<std::uint8_t>(M.Below(std::size(kFaultStatuses) + 1))};
          },
          [&](PublishFault &F) {
            // Moves the call number by -2 to +2 and keeps it in 1 to 16. A 0 would be encoded as
            // 255 and decoded as call 16.
            F.Nth = static_cast<std::uint8_t>(std::clamp<int>(F.Nth + static_cast<int>(M.Below(5)) - 2, 1, 16));
            F.StatusIndex = static_cast<std::uint8_t>(M.Below(std::size(kFaultStatuses) + 1));
          });
      break;
    default: {
      auto SomeType = [&] {
        static constexpr std::uint8_t kTypes[] = {0, 1, 2, 4, 0xFE, 0xFF};
        return M.OneIn(4) ? static_cast<std::uint8_t>(M.Below(256)) : kTypes[M.Below(std::size(kTypes))];
      };
      MutateList(P.AreaQueries, 7, M, SomeType, [&](std::uint8_t &Type) { Type = SomeType(); });
      break;
    }
  }
}

}  // namespace

std::size_t MutatePublishInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed,
                               ByteMutator B) {
  Mutation M(Seed, B);
  if (M.OneIn(5)) return B(Data, Size, MaxSize);
  InputReader In({Data, Size});
  // Static, yet nothing carries over: decoding clears or overwrites each field.
  static PublishInput P;
  DecodePublishInput(In, P);
  // Size and fill come from the decoded parameters, and the reader now stands at the segments.
  Canvas &C = Canvas::Kept(0, kPublishWindowSizes[P.WindowIndex], P.ZeroFill ? 0x00 : 0xFF);
  C.WriteSegments(In);
  Hints H;
  const WindowShapes S = FindShapes(C, H);
  switch (M.Weighted({3, 6, 6})) {
    case 0:
      MutateParams(P, M, H);
      break;
    case 1:
      // A table too short for the signature always gets one; a longer one keeps its first bytes
      // once in 16.
      if (P.Table.size() < FLASH_MAP_SIGNATURE_SIZE || !M.OneIn(16)) {
        P.Table.resize(std::max<std::size_t>(P.Table.size(), FLASH_MAP_SIGNATURE_SIZE));
        std::memcpy(P.Table.data(), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE);
      }
      MutateTable(P.Table, FLASH_MAP_SIGNATURE_SIZE, M, H);
      // The encoded length has 16 bits, and the encoder throws on a longer table.
      if (P.Table.size() > 0xFFFF) P.Table.resize(0xFFFF);
      break;
    default:
      MutateWindow(C, S, M, H);
      break;
  }
  InputWriter W;
  EncodePublishParams(P, W);
  C.EncodeSegments(W);
  return Emit(W.Data(), Data, Size, MaxSize, B);
}

std::size_t CrossPublishInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                               std::size_t MaxOut, unsigned Seed) {
  Mutation M(Seed, PlainByteMutator);
  // Decodes only to learn where the segments begin, which varies: 1 fault, 2 queries and a 20-byte
  // table put them at byte 36.
  auto HeaderOf = [](std::span<const std::uint8_t> Input) {
    InputReader In(Input);
    static PublishInput P;
    DecodePublishInput(In, P);
    return In.Position();
  };
  return CrossInputs(A, HeaderOf(A), B, HeaderOf(B), Out, MaxOut, M);
}

}  // namespace portolan::fuzz
