// SPDX-License-Identifier: Apache-2.0
// Finding the boot volume, Portolan's PEIM file in it and the entry point of
// its PE32 image. The stub reads flash as plain memory: QEMU maps the image
// below 4 GiB and every address here stays inside the top 16 MiB.
#include "PiFirmwareVolume.h"
#include "firmware/boot/Boot.h"
#include "platform/Platform.h"

namespace {

constexpr UINT32 kFlashFloor = 0xFF000000U;  // the largest window the host tools build
constexpr UINT32 kVolumeStep = 0x1000;

BOOLEAN NameIs(UINT32 Address, CONST EFI_GUID *Guid) {
  CONST UINT8 *G = (CONST UINT8 *)Guid;
  for (UINT32 I = 0; I < sizeof(EFI_GUID); ++I) {
    if (Read8(Address + I) != G[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT8 HighestBit(UINT8 Value) {
  for (UINT8 Bit = 0x80; Bit != 0; Bit >>= 1) {
    if ((Value & Bit) != 0) {
      return Bit;
    }
  }
  return 0;
}

// Offset of the volume's end from its base, when the volume lies wholly below 4 GiB.
UINT64 VolumeLength(UINT32 Volume) {
  UINT64 Length = Read64(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  return Length <= FLASH_WINDOW_END - Volume ? Length : 0;
}

}  // namespace

UINT32 FindBootVolume(VOID) {
  for (UINT64 Candidate = FLASH_WINDOW_END - kVolumeStep; Candidate >= kFlashFloor; Candidate -= kVolumeStep) {
    UINT32 Volume = (UINT32)Candidate;
    if (Read32(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) == EFI_FVH_SIGNATURE &&
        Read64(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength)) == FLASH_WINDOW_END - Volume) {
      return Volume;
    }
  }
  return 0;
}

UINT32 FindFile(UINT32 Volume, UINT8 Type, CONST EFI_GUID *Name) {
  UINT64 Length = VolumeLength(Volume);
  BOOLEAN Polarity =
      (Read32(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes)) & EFI_FVB2_ERASE_POLARITY) != 0;
  UINT8 Erased = Polarity ? 0xFF : 0x00;
  UINT16 ExtOffset = Read16(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  UINT64 Offset = Read16(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (ExtOffset != 0) {
    Offset = ExtOffset + (UINT64)Read32(Volume + ExtOffset + OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    Offset = (Offset + 7) & ~7ULL;
  }
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Length) {
    UINT32 File = Volume + (UINT32)Offset;
    BOOLEAN Free = TRUE;
    for (UINT32 I = 0; I < sizeof(EFI_FFS_FILE_HEADER) && Free; ++I) {
      Free = Read8(File + I) == Erased;
    }
    if (Free) {
      return 0;
    }
    UINT8 State = Read8(File + OFFSET_OF(EFI_FFS_FILE_HEADER, State));
    State = HighestBit(Polarity ? (UINT8)~State : State);
    UINT8 Attributes = Read8(File + OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes));
    UINT64 Size = (Attributes & FFS_ATTRIB_LARGE_FILE) != 0
                      ? Read32(File + OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize))
                      : Read24(File + OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
    if (State == EFI_FILE_HEADER_INVALID) {
      Offset += sizeof(EFI_FFS_FILE_HEADER);
      continue;
    }
    if (Size < sizeof(EFI_FFS_FILE_HEADER) || Offset + Size > Length) {
      return 0;  // a broken header: nothing after it can be trusted
    }
    if (State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE) {
      BOOLEAN TypeMatches = Type == 0 || Read8(File + OFFSET_OF(EFI_FFS_FILE_HEADER, Type)) == Type;
      if (TypeMatches && (Name == nullptr || NameIs(File, Name))) {
        return File;
      }
    } else if (State != EFI_FILE_DELETED) {
      return 0;
    }
    Offset = (Offset + Size + 7) & ~7ULL;
  }
  return 0;
}

UINT32 FindSection(UINT32 File, UINT8 SectionType, UINT32 *DataSize) {
  BOOLEAN Large = (Read8(File + OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)) & FFS_ATTRIB_LARGE_FILE) != 0;
  UINT32 FileSize = Large ? Read32(File + OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize))
                          : Read24(File + OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
  UINT32 Offset = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= FileSize) {
    UINT32 Section = File + Offset;
    UINT32 Size = Read24(Section);
    UINT32 HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Size == SECTION_SIZE_EXTENDED) {
      Size = Read32(Section + OFFSET_OF(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
      HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (Size < HeaderSize || Size > FileSize - Offset) {
      return 0;
    }
    if (Read8(Section + OFFSET_OF(EFI_COMMON_SECTION_HEADER, Type)) == SectionType) {
      *DataSize = Size - HeaderSize;
      return Section + HeaderSize;
    }
    Offset = (Offset + Size + 3) & ~3U;  // sections are 4-byte aligned in the file
  }
  return 0;
}

EFI_PEIM_ENTRY_POINT2 Pe32EntryPoint(UINT32 Image, UINT32 Size) {
  // Microsoft PE/COFF: e_lfanew at 0x3C, "PE\0\0", the 20-byte file header, the
  // PE32 optional header with AddressOfEntryPoint at 16 and ImageBase at 28.
  if (Size < 0x40 || Read16(Image) != 0x5A4D) {
    BootFail("dispatch", "PE32 section holds no MZ header", Image);
  }
  UINT32 PeHeader = Read32(Image + 0x3C);
  if (PeHeader > Size - 24 - 36 || Read32(Image + PeHeader) != 0x00004550) {  // through SectionAlignment
    BootFail("dispatch", "PE32 section holds no PE header", Image);
  }
  if (Read16(Image + PeHeader + 4) != 0x014C) {
    BootFail("dispatch", "PE32 image is not for IA-32", Read16(Image + PeHeader + 4));
  }
  UINT32 Optional = Image + PeHeader + 24;
  if (Read16(Optional) != 0x010B) {
    BootFail("dispatch", "PE32 image has no PE32 optional header", Read16(Optional));
  }
  UINT32 EntryRva = Read32(Optional + 16);
  UINT32 ImageBase = Read32(Optional + 28);
  // A real core executes an image in place only at a multiple of its
  // SectionAlignment (at 36 into a file it silently skips it); refuse it here too.
  UINT32 SectionAlignment = Read32(Optional + 32);
  if (SectionAlignment == 0 || (SectionAlignment & (SectionAlignment - 1)) != 0) {
    BootFail("dispatch", "PE32 image has a SectionAlignment that is no power of two", SectionAlignment);
  }
  if ((Image & (SectionAlignment - 1)) != 0) {
    BootFail("dispatch", "PE32 image does not lie at a multiple of its SectionAlignment", Image);
  }
  if (ImageBase != Image) {
    BootFail("dispatch", "PEIM is not linked for the flash address it lies at (ImageBase)", ImageBase);
  }
  if (EntryRva == 0 || EntryRva >= Size) {
    BootFail("dispatch", "PEIM entry point lies outside its PE32 section", EntryRva);
  }
  return (EFI_PEIM_ENTRY_POINT2)(UINTN)(Image + EntryRva);
}
