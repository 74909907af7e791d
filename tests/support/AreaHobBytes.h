// Byte images of the HOBs the flash map publisher makes, written field by field
// at their PI offsets, so tests compare whole HOBs against an independent layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Guid.h"
#include "foundation/Foundation.h"

namespace portolan::test {

using HobBytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kZeroGuid{};

struct AreaHobFields {
  EFI_GUID Name{};
  std::array<std::uint8_t, 3> Reserved{};  // record bytes 0 to 2
  std::uint8_t AreaType = 0;
  EFI_GUID AreaTypeGuid{};
  std::uint32_t Attributes = 0;
  std::uint32_t Base = 0;
  std::uint32_t Length = 0;
  EFI_GUID FileSystemGuid{};
};

// An 88-byte GUID-extension HOB carrying one FLASH_AREA_RECORD.
HobBytes AreaHob(const AreaHobFields &Fields);

// A flash map HOB (Kind 0): reserved bytes 0, Attributes 5, the GUIDs given.
HobBytes FlashMapHob(std::uint8_t AreaType, std::uint32_t Base, std::uint32_t Length, const EFI_GUID &TypeGuid,
                     const EFI_GUID &FsGuid);

// An area HOB (Kind 1) named Name: reserved bytes 0 to 2 as CreateHob left them
// (Fill), Attributes 6, both GUIDs zero.
HobBytes NamedAreaHob(const EFI_GUID &Name, std::uint8_t AreaType, std::uint32_t Base, std::uint32_t Length,
                      std::uint8_t Fill);

// Expects Actual to be Expected HOB for HOB, with hex dumps of any that differ.
void ExpectHobs(const std::vector<HobBytes> &Actual, const std::vector<HobBytes> &Expected);

// The file-data HOB: 24-byte header, the 8-byte base and 4-byte size. A HobLength
// above 36 (a Foundation that rounds lengths up) leaves Fill in the bytes after.
HobBytes FileDataHob(std::uint64_t Base, std::uint32_t Size, std::uint16_t HobLength = 36, std::uint8_t Fill = 0);

// Every GUID-extension HOB of the list, in list order, as bytes (HobLength of them).
std::vector<HobBytes> GuidHobBytes(const host::Foundation &F);

// The GUID-extension HOBs named Name.
std::vector<HobBytes> GuidHobBytes(const host::Foundation &F, const EFI_GUID &Name);

// "0x0000: 04 00 58 00 ..." lines, for readable failure messages.
std::string HexDump(const HobBytes &Bytes);

}  // namespace portolan::test
