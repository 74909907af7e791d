// The flash map table as read in place: a count, then entries back to back.
#include "flashmap/FlashMapTable.h"
#include "platform/FlashRead.h"

BOOLEAN ReadFlashMapEntryCount(UINT32 FlashMap, UINT16 *NumEntries) {
  return FlashRead16((UINT64)FlashMap + OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries), NumEntries);
}

BOOLEAN ReadFlashMapEntry(UINT32 FlashMap, UINT32 Index, FLASH_MAP_ENTRY *Entry) {
  UINT64 EntryAddress = (UINT64)FlashMap + sizeof(FLASH_MAP_TABLE_HEADER) + (UINT64)Index * sizeof(FLASH_MAP_ENTRY);
  return FlashRead(EntryAddress, Entry, sizeof(*Entry));
}

BOOLEAN FindMainAreaEntry(UINT32 FlashMap, FLASH_MAP_ENTRY *Entry) {
  UINT16 NumEntries;
  if (!ReadFlashMapEntryCount(FlashMap, &NumEntries)) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < NumEntries && ReadFlashMapEntry(FlashMap, Index, Entry); Index++) {
    if (Entry->Kind == FLASH_MAP_KIND_HOB && Entry->AreaType == FLASH_AREA_TYPE_MAIN) {
      return TRUE;
    }
  }
  return FALSE;
}
