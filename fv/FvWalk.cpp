// SPDX-License-Identifier: Apache-2.0
// The firmware volume walk shared by the flash-map search and the main-volume
// check (PI volume 3 firmware file system layout).
#include "fv/FvWalk.h"
#include "FlashMap.h"
#include "fv/Signatures.h"
#include "platform/FlashRead.h"
#include "platform/Platform.h"
#include "support/Memory.h"

namespace {

constexpr UINT32 kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);

enum WALK_END {
  WalkFreeSpace,  // met erased bytes
  WalkLimit,      // ran up to the end of the volume (or of the window)
  WalkCorrupted,  // a damaged header
  WalkTableFound,
  WalkNoTable,  // the flash-map file holds no table
};

// What FindFlashMapInFv does with a valid file; null for VerifyFvFileHeaders.
struct FLASH_MAP_SEARCH {
  UINT64 *FileDataBase;
  UINT32 *FileDataSize;
  UINT32 *FlashMap;
};

// The volume header's fields from Attributes to ExtHeaderOffset, as they lie
// in flash (the walk reads them in one go).
#pragma pack(push, 1)
struct VOLUME_WALK_FIELDS {
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
};
#pragma pack(pop)
static_assert(OFFSET_OF(VOLUME_WALK_FIELDS, HeaderLength) == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) -
                                                                 OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) &&
                  OFFSET_OF(VOLUME_WALK_FIELDS, ExtHeaderOffset) ==
                      OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) -
                          OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) &&
                  sizeof(VOLUME_WALK_FIELDS) == 10,
              "the header's fields from Attributes to ExtHeaderOffset");

UINT32 Size24(CONST UINT8 *Size) { return (UINT32)Size[0] | (UINT32)Size[1] << 8 | (UINT32)Size[2] << 16; }

UINT64 AlignUp8(UINT64 Value) { return (Value + 7) & ~(UINT64)7; }

// FfsHeaderChecksum of the 24 header bytes at Bytes, at any alignment.
UINT8 HeaderChecksum(CONST UINT8 *Bytes) {
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < sizeof(EFI_FFS_FILE_HEADER); Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return (UINT8)(Sum - Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, State)] -
                 Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, FileChecksum)]);
}

// The first "_FLASH_MAP" starting in [Start, Start + Extent). The 10 bytes
// compared at the last addresses run up to 9 bytes past the extent, as the
// table may begin inside the file and end beyond it. Bytes outside the flash
// window match nothing. Extent is an occupied size of at most 16 MiB, so the
// span fits its 32 bits, and so does 4 GiB - Start (0 - Start, as Start is a
// file's address, never 0).
UINT32 ScanForTable(UINT32 Start, UINT32 Extent) {
  UINT32 Reach = Extent + FLASH_MAP_SIGNATURE_SIZE - 1;
  if (Reach > 0U - Start) {
    Reach = 0U - Start;  // a file at the top: the window ends at 4 GiB
  }
  CONST UINT8 *Bytes = (CONST UINT8 *)FlashRange(Start, Reach);
  if (Bytes == nullptr) {
    return FLASH_MAP_NONE;
  }
  // The last addresses of a file at the top cannot hold all 10 bytes. Reach
  // is at most Extent + 9, so no more than Extent addresses are candidates.
  UINT32 Candidates = Reach < FLASH_MAP_SIGNATURE_SIZE ? 0 : Reach - FLASH_MAP_SIGNATURE_SIZE + 1;
  for (UINT32 Index = 0; Index < Candidates; Index++) {
    // The first byte alone rules out nearly every address of a large file.
    Index += (UINT32)MemFindByte(Bytes + Index, Candidates - Index, (UINT8)FLASH_MAP_SIGNATURE[0]);
    if (Index < Candidates && IsFlashMapSignature(Bytes + Index)) {
      return Start + Index;
    }
  }
  return FLASH_MAP_NONE;
}

// A valid file named gFlashMapFileGuid: its data, then the table in it.
WALK_END SearchFlashMapFile(UINT32 File, CONST UINT8 *Header, UINT32 Occupied, CONST FLASH_MAP_SEARCH *Search) {
  UINT32 FileSize = Size24(Header + OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
  UINT32 HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  if ((Header[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0) {
    HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
    if (!FlashReadFieldAt(File, OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize), &FileSize)) {
      return WalkCorrupted;
    }
  }
  // The file's header ends below 4 GiB, a large file's extension perhaps not.
  CONST UINT8 *SectionSize = (CONST UINT8 *)FlashRangeAt(File, HeaderSize, sizeof(EFI_COMMON_SECTION_HEADER::Size));
  if (SectionSize == nullptr) {
    return WalkCorrupted;  // the file claims data beyond the flash
  }
  UINT32 SectionHeader = Size24(SectionSize) == SECTION_SIZE_EXTENDED ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                                                      : sizeof(EFI_COMMON_SECTION_HEADER);
  if (FlashRangeAt(File, HeaderSize, SectionHeader) == nullptr) {
    return WalkCorrupted;  // the data would start past the flash
  }

  // A size below the file's own header leaves no data rather than wrapping.
  *Search->FileDataSize = FileSize >= HeaderSize ? FileSize - HeaderSize : 0;
  *Search->FileDataBase = (*Search->FileDataBase & 0xFFFFFFFF00000000ULL) | (File + HeaderSize + SectionHeader);

  // The scan covers the extent the 24-bit Size gives, header included, even
  // for a large file.
  UINT32 Table = ScanForTable(File, Occupied);
  *Search->FlashMap = Table;
  return Table != FLASH_MAP_NONE ? WalkTableFound : WalkNoTable;
}

// The module's own walks observe nothing; the empty call compiles away.
struct NO_OBSERVER {
  VOID operator()(FV_WALK_EVENT /*Event*/, UINT64 /*Address*/) const {}
};

// The first file's address as the volume header's fields place it: behind
// the extension header, 8-aligned, when there is one, else at HeaderLength.
// FALSE (Observe told) when the extension header's size lies outside the window.
template <typename OBSERVE>
BOOLEAN FirstFileOf(UINT32 Volume, CONST VOLUME_WALK_FIELDS *Fields, UINT64 *FirstFile, OBSERVE Observe) {
  if (Fields->ExtHeaderOffset == 0) {
    *FirstFile = (UINT64)Volume + Fields->HeaderLength;
    return TRUE;
  }
  UINT64 ExtHeader = (UINT64)Volume + Fields->ExtHeaderOffset;
  UINT32 ExtHeaderSize;
  if (!FlashReadFieldAt(Volume, Fields->ExtHeaderOffset + OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
                        &ExtHeaderSize)) {
    Observe(FvWalkNoExtHeader, ExtHeader);
    return FALSE;
  }
  *FirstFile = AlignUp8(ExtHeader + ExtHeaderSize);
  return TRUE;
}

// Observe is told each file the walk meets and where it ends (FvWalk.h).
template <typename OBSERVE>
WALK_END WalkFv(UINT32 Volume, UINT64 VolumeLength, CONST FLASH_MAP_SEARCH *Search, OBSERVE Observe) {
  // One read for the three fields: the window is one range, so it holds all
  // three exactly when it holds the bytes from the first to the last.
  VOLUME_WALK_FIELDS Fields;
  if (!FlashReadFieldAt(Volume, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes), &Fields)) {
    Observe(FvWalkNoVolumeHeader, Volume);
    return WalkCorrupted;  // no readable volume header here
  }
  UINT8 Polarity = (Fields.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;

  UINT64 FirstFile;
  if (!FirstFileOf(Volume, &Fields, &FirstFile, Observe)) {
    return WalkCorrupted;
  }
  // A first file past 4 GiB, or past the length given (a volume that cannot
  // hold its own header), is a damaged header, not an empty volume. One inside
  // the window lies below 4 GiB: its offset fits 32 bits.
  if (FlashRange(FirstFile, 0) == nullptr || (UINT32)FirstFile - Volume > VolumeLength) {
    Observe(FvWalkFirstFileOutside, FirstFile);
    return WalkCorrupted;
  }

  // A header that would end exactly at the volume's end is not visited. A
  // volume too short for any header visits none, and one that claims to run
  // past 4 GiB is walked only as far as the flash goes: the window's end then
  // counts as the volume's. Limit is at most 4 GiB - 24 - Volume, so offsets
  // below it, and the files' addresses, fit 32 bits.
  // Worked in 32 bits: the header's fields lie in the window, which never
  // starts as low as their offset (the host's refuses any base below 2 GiB),
  // so Volume is not 0 and 4 GiB - Volume is 0 - Volume.
  UINT32 End = 0U - Volume;
  if (VolumeLength < End) {
    End = (UINT32)VolumeLength;
  }
  UINT32 Limit = End >= kFileHeaderSize ? End - kFileHeaderSize : 0;

  UINT32 Offset = (UINT32)FirstFile - Volume;
  while (Offset < Limit) {
    UINT32 File = Volume + Offset;
    CONST UINT8 *Start = (CONST UINT8 *)FlashRange(File, kFileHeaderSize);
    if (Start == nullptr) {
      Observe(FvWalkHeaderOutside, File);
      return WalkCorrupted;
    }
    // The free-space test looks at no more than the volume's low 32 bits allow.
    UINT32 Remaining = (UINT32)VolumeLength - Offset;
    if (IsErasedBuffer(Polarity, Start, Remaining < kFileHeaderSize ? Remaining : kFileHeaderSize)) {
      Observe(FvWalkFreeSpace, File);
      return WalkFreeSpace;
    }

    // The header is read in place, byte by byte: it may lie at any alignment.
    UINT8 RawState = Start[OFFSET_OF(EFI_FFS_FILE_HEADER, State)];
    // The state is that of the highest bit set once polarity is corrected;
    // the bounds between the state bits tell it without finding the bit.
    UINT8 State = Polarity == 1 ? (UINT8)~RawState : RawState;
    UINT32 Occupied = (UINT32)AlignUp8(Size24(Start + OFFSET_OF(EFI_FFS_FILE_HEADER, Size)));
    if (State < EFI_FILE_DATA_VALID || State >= 2 * EFI_FILE_HEADER_INVALID) {
      Observe(FvWalkBadState, File);
      return WalkCorrupted;  // no bit set, or the highest is 0x01, 0x02, 0x40 or 0x80
    }
    UINT32 Step = kFileHeaderSize;
    if (State < EFI_FILE_DELETED) {
      // EFI_FILE_DATA_VALID or EFI_FILE_MARKED_FOR_UPDATE
      if (HeaderChecksum(Start) != 0) {
        Observe(FvWalkBadHeaderChecksum, File);
        return WalkCorrupted;
      }
      // The name test comes before the advance: a large flash-map file in PI's
      // encoding (Size 0) still hands over its data, its scan covers nothing,
      // and the walk ends there as for any flash-map file without a table.
      if (Search != nullptr && MemCompare(Start, &gFlashMapFileGuid, sizeof(EFI_GUID)) == 0) {
        return SearchFlashMapFile(File, Start, Occupied, Search);
      }
      if (Occupied == 0) {
        Observe(FvWalkSizeZero, File);
        return WalkCorrupted;  // a zero Size would never advance
      }
      Observe(FvWalkValidFile, File);
      Step = Occupied;
    } else if (State < EFI_FILE_HEADER_INVALID) {
      // EFI_FILE_DELETED
      if (Occupied == 0) {
        Observe(FvWalkSizeZero, File);
        return WalkCorrupted;
      }
      Observe(FvWalkDeletedFile, File);
      Step = Occupied;
    } else {
      Observe(FvWalkHeaderInvalidFile, File);  // stepped over by one header
    }
    if (Step >= Limit - Offset) {
      Observe(FvWalkLimit, (UINT64)File + Step);
      break;  // the next header lies at or past the limit (tested so, 32 bits cannot wrap)
    }
    Offset += Step;
  }
  if (Offset >= Limit) {
    Observe(FvWalkLimit, (UINT64)Volume + Offset);  // no room for even the first header
  }
  return WalkLimit;
}

}  // namespace

EFI_STATUS FindFlashMapInFv(UINT32 Volume, UINT64 VolumeLength, UINT64 *FileDataBase, UINT32 *FileDataSize,
                            UINT32 *FlashMap) {
  FLASH_MAP_SEARCH Search = {FileDataBase, FileDataSize, FlashMap};
  switch (WalkFv(Volume, VolumeLength, &Search, NO_OBSERVER())) {
    case WalkTableFound:
      return EFI_SUCCESS;
    case WalkCorrupted:
      return EFI_VOLUME_CORRUPTED;
    case WalkFreeSpace:
      *FlashMap = FLASH_MAP_NONE;
      return EFI_NOT_FOUND;
    case WalkNoTable:  // FlashMap is already none: the volume holds no table
    case WalkLimit:
    default:
      return EFI_NOT_FOUND;
  }
}

EFI_STATUS VerifyFvFileHeaders(UINT32 Volume, UINT64 VolumeLength) {
  return WalkFv(Volume, VolumeLength, nullptr, NO_OBSERVER()) == WalkCorrupted ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
}

EFI_STATUS ObserveFvFileHeaders(UINT32 Volume, UINT64 VolumeLength, FV_WALK_OBSERVER Observer, VOID *Context) {
  auto Observe = [Observer, Context](FV_WALK_EVENT Event, UINT64 Address) { Observer(Context, Event, Address); };
  return WalkFv(Volume, VolumeLength, nullptr, Observe) == WalkCorrupted ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
}

BOOLEAN IsErasedBuffer(UINT8 Polarity, CONST UINT8 *Buffer, UINT32 Count) {
  UINT8 Erased = Polarity == 1 ? 0xFF : 0x00;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Buffer[Index] != Erased) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT8 FfsHeaderChecksum(CONST EFI_FFS_FILE_HEADER *File) { return HeaderChecksum((CONST UINT8 *)File); }
