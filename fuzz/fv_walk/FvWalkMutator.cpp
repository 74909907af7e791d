// SPDX-License-Identifier: Apache-2.0
// fuzz_fv_walk's mutator: an input decoded into its parameters and the volume,
// whose header, files and sections are mutated at their own level with their
// checksums made sound again most of the time; once in five, libFuzzer's own
// byte mutation of the whole input.
#include <cstring>

#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/Shapes.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

constexpr std::size_t kHeader = 13;  // the flags, PlaceValue and RawLength

void MutateParams(VolumeInput &P, Mutation &M, const Bytes &Volume) {
  switch (M.Weighted({1, 1, 2, 3, 2})) {
    case 0:
      P.WindowIndex = static_cast<std::uint8_t>(M.Below(std::size(kVolumeWindowSizes)));
      break;
    case 1:
      P.ZeroFill = !P.ZeroFill;
      break;
    case 2:
      P.Place = static_cast<VolumePlace>(M.Below(3));
      P.PlaceValue = static_cast<std::uint32_t>(M.Interesting(32, P.PlaceValue));
      break;
    case 3:
      P.Length = static_cast<VolumeLengthChoice>(M.Below(4));
      break;
    default:
      P.Length = VolumeLengthChoice::Raw;
      P.RawLength = M.Interesting(64, M.OneIn(2) ? Volume.size() : GetLe(Volume, 0x20, 8));
      break;
  }
}

}  // namespace

std::size_t MutateVolumeInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B) {
  Mutation M(Seed, B);
  if (M.OneIn(5) || MaxSize <= kHeader) return B(Data, Size, MaxSize);
  InputReader In({Data, Size});
  VolumeInput P;
  DecodeVolumeInput(In, P);
  const auto Rest = In.Rest();
  Bytes Volume(Rest.begin(), Rest.end());
  Hints H;
  H.WindowSize = kVolumeWindowSizes[P.WindowIndex];
  H.WindowBase = static_cast<std::uint32_t>(FLASH_WINDOW_END - H.WindowSize);
  H.Polarity = !P.ZeroFill;
  if (M.OneIn(5)) {
    MutateParams(P, M, Volume);
  } else {
    MutateVolume(Volume, MaxSize - kHeader, M, H);
  }
  return Emit(EncodeVolumeInput(P, Volume), Data, Size, MaxSize, B);
}

std::size_t CrossVolumeInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                              std::size_t MaxOut, unsigned Seed) {
  Mutation M(Seed, PlainByteMutator);
  return CrossInputs(A, kHeader, B, kHeader, Out, MaxOut, M);
}

}  // namespace portolan::fuzz
