// SPDX-License-Identifier: Apache-2.0
#include "flash/FirmwareWindow.h"

#include <cstddef>

#include "PiFirmwareVolume.h"
#include "bytes/LittleEndian.h"

#ifndef PORTOLAN_FLASH_BASE
#error "PORTOLAN_FLASH_BASE comes from the build (CMakeLists.txt), the same value the IA-32 build decodes"
#endif
// Finds an image's boot volume by looking for the volume signature at every 4 KiB step, with the
// image's end placed at 4 GiB. One upward pass keeps two candidates, later hits replacing earlier
// ones, and the volume that reaches the top wins.
static_assert(PORTOLAN_FLASH_BASE % 0x1000 == 0, "the flash window starts on a 4 KiB boundary");

namespace portolan::host {

std::uint32_t FirmwareFlashBase() { return PORTOLAN_FLASH_BASE; }

std::optional<std::uint32_t> DefaultBootFv(std::span<const std::uint8_t> Image) {
  constexpr std::uint64_t k4GiB = 0x100000000ULL;
  if (Image.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Image.size() > k4GiB) return std::nullopt;
  const std::uint64_t Base = k4GiB - Image.size();
  std::optional<std::uint32_t> Top, Highest;
  for (std::size_t Offset = 0; Offset + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size(); Offset += 0x1000) {
    if (bytes::ReadLe32(Image, Offset + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
      continue;
    }
    const std::uint32_t Address = static_cast<std::uint32_t>(Base + Offset);
    const std::uint64_t Length = bytes::ReadLe64(Image, Offset + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    // Length is compared with the distance to 4 GiB, not added to Address, so a huge value cannot
    // wrap: at 0xFFFF0000 it must be at least 0x10000.
    if (Length >= k4GiB - Address) Top = Address;  // the highest one that reaches the top
    if (Address % 0x10000 == 0) Highest = Address;
  }
  return Top ? Top : Highest;
}

}  // namespace portolan::host
