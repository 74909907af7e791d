// Turning the flash map table into HOBs: one per published entry, in table order.
#include "FlashMapHobs.h"
#include "../platform/FlashRead.h"
#include "../support/Hob.h"
#include "../support/Memory.h"

namespace {

// The window ends at 4 GiB, so an entry whose end passes it lies outside the window.
constexpr UINT64 kAddressLimit = 0x100000000ULL;

// The record common to both kinds: fields that the two kinds set alike. The
// caller starts from a zeroed record.
VOID FillRecord(FLASH_AREA_RECORD *Record, CONST FLASH_MAP_ENTRY *Entry, UINT32 Attributes) {
  Record->AreaType = Entry->AreaType;
  Record->NumEntries = 1;
  Record->Entries[0].Attributes = Attributes;
  Record->Entries[0].Base = (UINT64)Entry->Base;  // upper half 0
  Record->Entries[0].Length = (UINT64)Entry->Length;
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

VOID PublishFlashMapHob(CONST FLASH_MAP_ENTRY *Entry) {
  FLASH_AREA_RECORD Record;
  MemZero(&Record, sizeof(Record));
  FillRecord(&Record, Entry, FLASH_AREA_ATTRIB_FLASH_MAP_HOB);
  SetTypeGuids(&Record);
  // A flash map HOB that cannot be made only leaves its entry out.
  (VOID) AddGuidHob(&gFlashMapHobGuid, &Record, sizeof(Record));
}

EFI_STATUS PublishAreaHob(CONST FLASH_MAP_ENTRY *Entry) {
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  VOID *Hob = nullptr;
  EFI_STATUS Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION, FLASH_AREA_HOB_LENGTH, &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FLASH_AREA_RECORD Record;
  MemZero(&Record, sizeof(Record));
  FillRecord(&Record, Entry, FLASH_AREA_ATTRIB_AREA_HOB);
  // The HOB may sit at a 4-byte boundary: its fields are copied in, never
  // assigned through a typed pointer. The record's reserved bytes 0 to 2 keep
  // what CreateHob left there.
  UINT8 *Bytes = (UINT8 *)Hob;
  MemCopy(Bytes + OFFSET_OF(EFI_HOB_GUID_TYPE, Name), &Entry->AreaGuid, sizeof(EFI_GUID));
  CONST UINTN Written = OFFSET_OF(FLASH_AREA_RECORD, AreaType);
  MemCopy(Bytes + sizeof(EFI_HOB_GUID_TYPE) + Written, (CONST UINT8 *)&Record + Written, sizeof(Record) - Written);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PublishFlashMapHobs(UINT32 FlashMap) {
  UINT16 NumEntries = 0;
  if (!FlashRead16(FlashMap + OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries), &NumEntries)) {
    return EFI_SUCCESS;  // no readable table header: nothing to publish
  }
  for (UINT32 Index = 0; Index < NumEntries; Index++) {
    // NumEntries is trusted as far as the window reaches: entries that would
    // run past its end are not published.
    UINT64 EntryAddress = (UINT64)FlashMap + sizeof(FLASH_MAP_TABLE_HEADER) + (UINT64)Index * sizeof(FLASH_MAP_ENTRY);
    FLASH_MAP_ENTRY Entry;
    if (EntryAddress + sizeof(FLASH_MAP_ENTRY) > kAddressLimit ||
        !FlashRead((UINT32)EntryAddress, &Entry, sizeof(Entry))) {
      break;
    }
    if (Entry.Kind == FLASH_MAP_KIND_HOB) {
      PublishFlashMapHob(&Entry);
    } else if (Entry.Kind == FLASH_MAP_KIND_AREA) {
      EFI_STATUS Status = PublishAreaHob(&Entry);
      if (EFI_ERROR(Status)) {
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
