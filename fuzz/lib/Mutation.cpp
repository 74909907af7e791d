// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/Mutation.h"

#include <algorithm>
#include <cstring>

namespace portolan::fuzz {

// Makes the random choices and byte edits that a structure-aware mutator builds a changed input
// from, and crosses two inputs. A Mutation holds a seeded generator, which Weighted, Interesting
// and Guid draw from, and a byte mutator, which MutateBytes hands data to. The Le and Guid helpers
// read and patch fields in a byte string, and Emit puts a finished one over the input.
// PlainByteMutator has its own generator, whose state lasts between calls, so its edits depend on
// the calls before.
std::size_t PlainByteMutator(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize) {
  static std::minstd_rand Rng(1);
  // With no byte to edit, the input grows to one random byte if there is room; otherwise the size
  // never changes.
  if (Size == 0) {
    if (MaxSize == 0) return 0;
    Data[0] = static_cast<std::uint8_t>(Rng());
    return 1;
  }
  for (unsigned N = 1 + Rng() % 3; N > 0; --N) {
    const std::size_t At = Rng() % Size;
    switch (Rng() % 3) {
      case 0:
        Data[At] = static_cast<std::uint8_t>(Data[At] ^ (1u << (Rng() % 8)));
        break;
      case 1:
        Data[At] = static_cast<std::uint8_t>(Rng());
        break;
      default:
        Data[At] = Data[Rng() % Size];
        break;
    }
  }
  return Size;
}

std::uint32_t Mutation::Below(std::uint64_t N) {
  if (N == 0) return 0;
  return static_cast<std::uint32_t>(Rng_() % N);
}

std::size_t Mutation::Weighted(std::initializer_list<unsigned> Weights) {
  unsigned Sum = 0;
  for (unsigned W : Weights) Sum += W;
  std::uint32_t Roll = Below(Sum);
  std::size_t Index = 0;
  // Roll loses each weight it passes: with weights 3, 1, 2 a roll of 3 becomes 0 and picks index
  // 1.
  for (unsigned W : Weights) {
    if (Roll < W) return Index;
    Roll -= W;
    ++Index;
  }
  // Reached only when the weights sum to 0.
  return 0;
}

std::uint64_t Mutation::Interesting(unsigned Bits, std::uint64_t Near) {
  // Shifting a 64-bit value by 64 is undefined, so full width gets its mask directly.
  const std::uint64_t Mask = Bits >= 64 ? ~0ULL : (1ULL << Bits) - 1;
  const std::uint64_t Power = 1ULL << Below(Bits);
  std::uint64_t Value = 0;
  switch (Below(8)) {
    case 0:
      Value = 0;
      break;
    case 1:
      Value = 1;
      break;
    case 2:
      Value = Mask;
      break;
    case 3:
      Value = Power + Below(3) - 1;
      break;
    case 4:
    case 5:
      // Near - 8 to Near + 8, wrapped by the mask: for 8 bits, Near 3 and a draw of 0 give 251.
      Value = Near + Below(17) - 8;
      break;
    case 6:
      // Moves Near by a half, quarter, eighth or sixteenth of itself: 256 may become 128 or 272.
      Value = Near + (Near >> (1 + Below(4))) * (OneIn(2) ? 1 : -1);
      break;
    default:
      Value = (static_cast<std::uint64_t>(Rng_()) << 32) ^ Rng_();
      break;
  }
  return Value & Mask;
}

void Mutation::MutateBytes(std::span<std::uint8_t> Data) {
  if (!Data.empty()) Bytes_(Data.data(), Data.size(), Data.size());
}

void Mutation::MutateBytes(Bytes &Data, std::size_t MaxSize) {
  const std::size_t Size = Data.size();
  // The mutator writes in place, so the room must exist before the call; its return value then
  // trims the vector.
  Data.resize(std::max(MaxSize, Size));
  Data.resize(Bytes_(Data.data(), Size, std::max(MaxSize, Size)));
}

EFI_GUID Mutation::Guid() {
  static constexpr EFI_GUID kNamed[] = {
      gFlashMapFileGuid,           gFlashMapHobGuid, gConfigStoreAreaGuid, gConfigVendorGuid,
      gEfiFirmwareFileSystem2Guid, gAreaTypeFeGuid,  gConfigPpiGuid,       gFlashMapPpiGuid};
  if (!OneIn(4)) return kNamed[Below(std::size(kNamed))];
  EFI_GUID G;
  auto *P = reinterpret_cast<std::uint8_t *>(&G);
  for (std::size_t I = 0; I < sizeof(G); ++I) P[I] = static_cast<std::uint8_t>(Rng_());
  return G;
}

std::size_t Emit(const Bytes &Out, std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, ByteMutator Fallback) {
  // Data still holds the untouched input here, so the fallback has something valid to work on.
  if (Out.size() > MaxSize) return Fallback(Data, Size, MaxSize);
  std::memcpy(Data, Out.data(), Out.size());
  return Out.size();
}

std::size_t CrossInputs(std::span<const std::uint8_t> A, std::size_t AHeader, std::span<const std::uint8_t> B,
                        std::size_t BHeader, std::uint8_t *Out, std::size_t MaxOut, Mutation &M) {
  // An input shorter than its header is all parameters and has an empty body.
  AHeader = std::min(AHeader, A.size());
  BHeader = std::min(BHeader, B.size());
  // Each header length must move with its input, or the bodies would start at the wrong byte.
  if (M.OneIn(2)) std::swap(A, B), std::swap(AHeader, BHeader);
  const auto ABody = A.subspan(AHeader), BBody = B.subspan(BHeader);
  Bytes Result(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(AHeader));
  switch (M.Below(3)) {
    case 0:
      Result.insert(Result.end(), BBody.begin(), BBody.end());
      break;
    case 1: {
      // The cuts are independent, so the length varies: bodies of 10 and 6 bytes with Cut 4 and
      // From 5 give 5.
      const std::size_t Cut = M.Below(ABody.size() + 1), From = M.Below(BBody.size() + 1);
      Result.insert(Result.end(), ABody.begin(), ABody.begin() + static_cast<std::ptrdiff_t>(Cut));
      Result.insert(Result.end(), BBody.begin() + static_cast<std::ptrdiff_t>(From), BBody.end());
      break;
    }
    default:
      Result.insert(Result.end(), ABody.begin(), ABody.end());
      Result.insert(Result.end(), BBody.begin(), BBody.end());
      break;
  }
  const std::size_t N = std::min(Result.size(), MaxOut);
  std::memcpy(Out, Result.data(), N);
  return N;
}

std::uint64_t GetLe(std::span<const std::uint8_t> Data, std::size_t At, unsigned Width) {
  std::uint64_t Value = 0;
  for (unsigned I = 0; I < Width; ++I) {
    // Bytes 34 12 (hex) read as 0x1234 at Width 2, or as 0x34 if the data ends after the first.
    if (At + I < Data.size()) Value |= static_cast<std::uint64_t>(Data[At + I]) << (8 * I);
  }
  return Value;
}

void PutLe(Bytes &Data, std::size_t At, unsigned Width, std::uint64_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    if (At + I < Data.size()) Data[At + I] = static_cast<std::uint8_t>(Value >> (8 * I));
  }
}

void PutGuid(Bytes &Data, std::size_t At, const EFI_GUID &Guid) {
  const auto *P = reinterpret_cast<const std::uint8_t *>(&Guid);
  for (std::size_t I = 0; I < sizeof(Guid); ++I) {
    if (At + I < Data.size()) Data[At + I] = P[I];
  }
}

bool GuidAt(std::span<const std::uint8_t> Data, std::size_t At, const EFI_GUID &Guid) {
  // The length test comes first, so a GUID cut off by the end never matches and is never read.
  return At + sizeof(Guid) <= Data.size() && std::memcmp(Data.data() + At, &Guid, sizeof(Guid)) == 0;
}

}  // namespace portolan::fuzz
