// SPDX-License-Identifier: Apache-2.0
// Turning the flash map table into HOBs: one per published entry, in table order.
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapTable.h"
#include "platform/Platform.h"
#include "support/Hob.h"
#include "support/Memory.h"
#include "Unaligned.h"

namespace {

// The two GUIDs a flash map HOB carries for its area type; other types leave
// them zero.
VOID SetTypeGuids(UINT8 *Record) {
  UINT8 AreaType = Record[OFFSET_OF(FLASH_AREA_RECORD, AreaType)];
  CONST EFI_GUID *TypeGuid = AreaType <= 1 ? &gEfiFirmwareFileSystem2Guid : &gAreaTypeFeGuid;
  if (AreaType <= 1 || AreaType == 0xFE) {
    MemCopy(Record + OFFSET_OF(FLASH_AREA_RECORD, AreaTypeGuid), TypeGuid, sizeof(EFI_GUID));
    MemCopy(Record + OFFSET_OF(FLASH_AREA_RECORD, Entries) + OFFSET_OF(FLASH_AREA_ENTRY, FileSystemGuid),
            &gEfiFirmwareVolumeBlockProtocolGuid, sizeof(EFI_GUID));
  }
}

// The HOB of Entry, of Kind 0 or 1: the record is written into the new HOB in
// place, both kinds alike but for the HOB's name, the Attributes, the type
// GUIDs and the record's reserved bytes 0 to 2, which an area HOB leaves as
// CreateHob made them. CreateHob's error, or EFI_OUT_OF_RESOURCES when it
// reports success without a HOB. Out of line: inlined into the entry, its
// pointers no longer fit the registers there.
__attribute__((noinline)) EFI_STATUS PublishEntryHob(CONST UINT8 *Entry, UINT16 Kind) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *Hob = nullptr;
  EFI_STATUS Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, FLASH_AREA_HOB_LENGTH, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Hob == nullptr) {
    return EFI_OUT_OF_RESOURCES;  // success without a HOB is no HOB
  }
  // The HOB may sit at a 4-byte boundary: its fields are copied in, never
  // assigned through a typed pointer.
  UINT8 *Bytes = (UINT8 *)Hob;
  BOOLEAN AreaHob = Kind == FLASH_MAP_KIND_AREA;
  MemCopy(Bytes + OFFSET_OF(EFI_HOB_GUID_TYPE, Name),
          AreaHob ? FlashMapEntryAreaGuid(Entry) : (CONST UINT8 *)&gFlashMapHobGuid, sizeof(EFI_GUID));
  UINT8 *Record = Bytes + sizeof(EFI_HOB_GUID_TYPE);
  CONST UINTN Kept = AreaHob ? OFFSET_OF(FLASH_AREA_RECORD, AreaType) : 0;
  MemZero(Record + Kept, sizeof(FLASH_AREA_RECORD) - Kept);
  UINT8 *First = Record + OFFSET_OF(FLASH_AREA_RECORD, Entries);
  Record[OFFSET_OF(FLASH_AREA_RECORD, AreaType)] = FlashMapEntryAreaType(Entry);
  WriteUnaligned32(Record + OFFSET_OF(FLASH_AREA_RECORD, NumEntries), 1);
  WriteUnaligned32(First + OFFSET_OF(FLASH_AREA_ENTRY, Attributes),
                   AreaHob ? FLASH_AREA_ATTRIB_AREA_HOB : FLASH_AREA_ATTRIB_FLASH_MAP_HOB);
  // Base and Length keep their upper halves 0.
  WriteUnaligned32(First + OFFSET_OF(FLASH_AREA_ENTRY, Base), FlashMapEntryBase(Entry));
  WriteUnaligned32(First + OFFSET_OF(FLASH_AREA_ENTRY, Length), FlashMapEntryLength(Entry));
  if (!AreaHob) {
    SetTypeGuids(Record);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PublishFlashMapHobs(UINT32 FlashMap, BOOLEAN *MainLeftOut) {
  *MainLeftOut = FALSE;
  UINT16 NumEntries = FlashMapEntryCount(FlashMap);  // 0 without a readable table header: nothing to publish
  BOOLEAN MainVisited = FALSE;
  for (UINT32 Index = 0; Index < NumEntries; Index++) {
    CONST UINT8 *Entry = FlashMapEntryAt(FlashMap, Index);
    if (Entry == nullptr) {
      break;  // entries that would run past the window are not published
    }
    // The Kind decides which other fields are read: none for a kind passed over.
    UINT16 Kind = FlashMapEntryKind(Entry);
    if (Kind != FLASH_MAP_KIND_HOB && Kind != FLASH_MAP_KIND_AREA) {
      continue;
    }
    EFI_STATUS Status = PublishEntryHob(Entry, Kind);
    if (Kind == FLASH_MAP_KIND_HOB) {
      // A flash map HOB that cannot be made only leaves its entry out.
      if (FlashMapEntryAreaType(Entry) == FLASH_AREA_TYPE_MAIN && !MainVisited) {
        MainVisited = TRUE;
        *MainLeftOut = EFI_ERROR(Status);
      }
    } else if (EFI_ERROR(Status)) {
      if (!MainVisited) {
        *MainLeftOut = TRUE;  // the main entry, if one follows, stays unpublished too
      }
      return Status;  // entries not yet visited stay unpublished; made HOBs stay
    }
  }
  return EFI_SUCCESS;
}

VOID PublishFileDataHob(UINT64 Base, UINT32 Size) {
  // AddGuidHob's HOB, its payload written in place rather than laid out in a
  // local and copied; the HOB may sit at a 4-byte boundary.
  UINT8 *Hob = (UINT8 *)NewGuidExtHob(FLASH_MAP_FILE_DATA_HOB_LENGTH);
  if (Hob == nullptr) {
    return;
  }
  MemCopy(Hob + OFFSET_OF(EFI_HOB_GUID_TYPE, Name), &gFlashMapFileGuid, sizeof(EFI_GUID));
  UINT8 *Data = Hob + sizeof(EFI_HOB_GUID_TYPE);
  WriteUnaligned64(Data + OFFSET_OF(FLASH_MAP_FILE_DATA, Base), Base);
  WriteUnaligned32(Data + OFFSET_OF(FLASH_MAP_FILE_DATA, Size), Size);
}
