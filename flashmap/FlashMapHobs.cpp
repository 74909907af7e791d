// Turning the flash map table into HOBs: one per published entry, in table order.
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapTable.h"
#include "platform/Platform.h"
#include "support/Hob.h"
#include "support/Memory.h"

namespace {

// The record common to both kinds: zero but for the fields that the two kinds
// set alike.
VOID MakeRecord(FLASH_AREA_RECORD *Record, CONST UINT8 *Entry, UINT32 Attributes) {
  MemZero(Record, sizeof(*Record));
  Record->AreaType = FlashMapEntryAreaType(Entry);
  Record->NumEntries = 1;
  Record->Entries[0].Attributes = Attributes;
  Record->Entries[0].Base = (UINT64)FlashMapEntryBase(Entry);  // upper half 0
  Record->Entries[0].Length = (UINT64)FlashMapEntryLength(Entry);
}

// The two GUIDs a flash map HOB carries for its area type; other types leave them zero.
VOID SetTypeGuids(FLASH_AREA_RECORD *Record) {
  switch (Record->AreaType) {
    case 0:
    case 1:
      GuidCopy(&Record->AreaTypeGuid, &gEfiFirmwareFileSystem2Guid);
      GuidCopy(&Record->Entries[0].FileSystemGuid, &gEfiFirmwareVolumeBlockProtocolGuid);
      break;
    case 0xFE:
      GuidCopy(&Record->AreaTypeGuid, &gAreaTypeFeGuid);
      GuidCopy(&Record->Entries[0].FileSystemGuid, &gEfiFirmwareVolumeBlockProtocolGuid);
      break;
    default:
      break;
  }
}

// Record is the entry's, made by MakeRecord. FALSE when no HOB could be made;
// the caller then only leaves the entry out.
BOOLEAN PublishFlashMapHob(FLASH_AREA_RECORD *Record) {
  SetTypeGuids(Record);
  return AddGuidHob(&gFlashMapHobGuid, Record, sizeof(*Record)) != nullptr;
}

// Record is Entry's, made by MakeRecord.
EFI_STATUS PublishAreaHob(CONST UINT8 *Entry, CONST FLASH_AREA_RECORD *Record) {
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
  // assigned through a typed pointer. The record's reserved bytes 0 to 2 keep
  // what CreateHob left there.
  UINT8 *Bytes = (UINT8 *)Hob;
  MemCopy(Bytes + OFFSET_OF(EFI_HOB_GUID_TYPE, Name), FlashMapEntryAreaGuid(Entry), sizeof(EFI_GUID));
  CONST UINTN Written = OFFSET_OF(FLASH_AREA_RECORD, AreaType);
  MemCopy(Bytes + sizeof(EFI_HOB_GUID_TYPE) + Written, (CONST UINT8 *)Record + Written, sizeof(*Record) - Written);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PublishFlashMapHobs(UINT32 FlashMap, BOOLEAN *MainLeftOut) {
  *MainLeftOut = FALSE;
  UINT16 NumEntries;
  if (!ReadFlashMapEntryCount(FlashMap, &NumEntries)) {
    return EFI_SUCCESS;  // no readable table header: nothing to publish
  }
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
    // One record for either kind: the two differ only in its Attributes.
    FLASH_AREA_RECORD Record;
    MakeRecord(&Record, Entry,
               Kind == FLASH_MAP_KIND_HOB ? FLASH_AREA_ATTRIB_FLASH_MAP_HOB : FLASH_AREA_ATTRIB_AREA_HOB);
    if (Kind == FLASH_MAP_KIND_HOB) {
      BOOLEAN Published = PublishFlashMapHob(&Record);
      if (FlashMapEntryAreaType(Entry) == FLASH_AREA_TYPE_MAIN && !MainVisited) {
        MainVisited = TRUE;
        *MainLeftOut = !Published;
      }
    } else {
      EFI_STATUS Status = PublishAreaHob(Entry, &Record);
      if (EFI_ERROR(Status)) {
        if (!MainVisited) {
          *MainLeftOut = TRUE;  // the main entry, if one follows, stays unpublished too
        }
        return Status;  // entries not yet visited stay unpublished; made HOBs stay
      }
    }
  }
  return EFI_SUCCESS;
}

VOID PublishFileDataHob(UINT64 Base, UINT32 Size) {
  FLASH_MAP_FILE_DATA Data;
  Data.Base = Base;
  Data.Size = Size;
  (VOID) AddGuidHob(&gFlashMapFileGuid, &Data, sizeof(Data));
}
