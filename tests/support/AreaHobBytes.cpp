/*
 * Builds expected images of GUID-extension HOBs as little-endian bytes and takes the actual ones
 * out of a Foundation's HOB list, so the two can be compared byte for byte. The builders start
 * from a zeroed buffer with the generic header and name in bytes 0 to 23, then write their payload
 * from byte 24 on. The readers copy each HOB into its own vector, so results do not point into the
 * Foundation's memory.
 */
#include "support/AreaHobBytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace portolan::test {
namespace {

void Put16(HobBytes &B, std::size_t At, std::uint16_t V) {
  B[At] = static_cast<std::uint8_t>(V);
  B[At + 1] = static_cast<std::uint8_t>(V >> 8);
}

void Put32(HobBytes &B, std::size_t At, std::uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = static_cast<std::uint8_t>(V >> (8 * I));
}

void Put64(HobBytes &B, std::size_t At, std::uint64_t V) {
  for (int I = 0; I < 8; I++) B[At + I] = static_cast<std::uint8_t>(V >> (8 * I));
}

void PutGuid(HobBytes &B, std::size_t At, const EFI_GUID &G) {
  Put32(B, At, G.Data1);
  Put16(B, At + 4, G.Data2);
  Put16(B, At + 6, G.Data3);
  for (int I = 0; I < 8; I++) B[At + 8 + I] = G.Data4[I];
}

// Length sizes the buffer and also fills the length field, so the two cannot disagree. It must be
// at least 24, because the name ends at byte 23 and the Put helpers index without a bounds check.
HobBytes GuidHobHeader(std::uint16_t Length, const EFI_GUID &Name) {
  HobBytes B(Length, 0);
  Put16(B, 0, 0x0004);
  Put16(B, 2, Length);
  Put32(B, 4, 0);
  PutGuid(B, 8, Name);
  return B;
}

}  // namespace

// The 24-byte header and a 64-byte record make 88: the last GUID starts at 72 and ends exactly
// there.
HobBytes AreaHob(const AreaHobFields &F) {
  HobBytes B = GuidHobHeader(88, F.Name);
  B[24] = F.Reserved[0];
  B[25] = F.Reserved[1];
  B[26] = F.Reserved[2];
  B[27] = F.AreaType;
  PutGuid(B, 28, F.AreaTypeGuid);
  Put32(B, 44, 1);  // NumEntries
  Put32(B, 48, F.Attributes);
  Put32(B, 52, 0);
  // Base is 32 bits wide in the fields but 64 in the record, so the upper four bytes come out
  // zero: 0xFFF80000 is stored as 00 00 F8 FF 00 00 00 00.
  Put64(B, 56, F.Base);
  Put64(B, 64, F.Length);
  PutGuid(B, 72, F.FileSystemGuid);
  return B;
}

HobBytes FlashMapHob(std::uint8_t AreaType, std::uint32_t Base, std::uint32_t Length, const EFI_GUID &TypeGuid,
                     const EFI_GUID &FsGuid) {
  return AreaHob({.Name = gFlashMapHobGuid,
                  .Reserved = {0, 0, 0},
                  .AreaType = AreaType,
                  .AreaTypeGuid = TypeGuid,
                  .Attributes = 5,
                  .Base = Base,
                  .Length = Length,
                  .FileSystemGuid = FsGuid});
}

HobBytes NamedAreaHob(const EFI_GUID &Name, std::uint8_t AreaType, std::uint32_t Base, std::uint32_t Length,
                      std::uint8_t Fill) {
  return AreaHob({.Name = Name,
                  .Reserved = {Fill, Fill, Fill},
                  .AreaType = AreaType,
                  .AreaTypeGuid = {},
                  .Attributes = 6,
                  .Base = Base,
                  .Length = Length,
                  .FileSystemGuid = {}});
}

void ExpectHobs(const std::vector<HobBytes> &Actual, const std::vector<HobBytes> &Expected) {
  // A count mismatch leaves this function at once, which keeps the indexing below in range; the
  // calling test itself carries on.
  ASSERT_EQ(Actual.size(), Expected.size());
  for (std::size_t I = 0; I < Expected.size(); I++) {
    EXPECT_EQ(Actual[I], Expected[I]) << "HOB " << I << "\nactual:\n"
                                      << HexDump(Actual[I]) << "\nexpected:\n"
                                      << HexDump(Expected[I]);
  }
}

HobBytes FileDataHob(std::uint64_t Base, std::uint32_t Size, std::uint16_t HobLength, std::uint8_t Fill) {
  HobBytes B = GuidHobHeader(HobLength, gFlashMapFileGuid);
  // Bytes 24 to 35 belong to base and size, so HobLength must be at least 36. A length of 40
  // leaves Fill in bytes 36 to 39.
  for (std::size_t I = 36; I < B.size(); I++) B[I] = Fill;
  Put64(B, 24, Base);
  Put32(B, 32, Size);
  return B;
}

std::vector<HobBytes> GuidHobBytes(const host::Foundation &F) {
  std::vector<HobBytes> Out;
  for (const EFI_HOB_GENERIC_HEADER *Hob : F.Hobs()) {
    if (Hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    const auto *Bytes = reinterpret_cast<const std::uint8_t *>(Hob);
    Out.emplace_back(Bytes, Bytes + Hob->HobLength);
  }
  return Out;
}

std::vector<HobBytes> GuidHobBytes(const host::Foundation &F, const EFI_GUID &Name) {
  std::vector<HobBytes> Out;
  for (HobBytes &Hob : GuidHobBytes(F)) {
    // The name occupies bytes 8 to 23, so a shorter HOB is skipped before the compare reads it.
    if (Hob.size() >= 24 && std::memcmp(Hob.data() + 8, &Name, sizeof(EFI_GUID)) == 0) Out.push_back(std::move(Hob));
  }
  return Out;
}

std::string HexDump(const HobBytes &Bytes) {
  std::string Out;
  // Holds the widest row label: a newline, 16 hex digits, a colon and the terminator take 19
  // bytes.
  char Cell[24];
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    if (I % 16 == 0) {
      std::snprintf(Cell, sizeof(Cell), "%s%04zx:", I == 0 ? "" : "\n", I);
      Out += Cell;
    }
    std::snprintf(Cell, sizeof(Cell), " %02x", Bytes[I]);
    Out += Cell;
  }
  return Out;
}

}  // namespace portolan::test
