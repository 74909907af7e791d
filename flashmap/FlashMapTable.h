// Reading the flash map table in flash.
#pragma once
#include "FlashMap.h"

// The table's NumEntries. FALSE when the table header does not lie in the window.
BOOLEAN ReadFlashMapEntryCount(UINT32 FlashMap, UINT16 *NumEntries);

// Entry Index of the table, copied out. FALSE when it would run past the
// window's end: NumEntries is trusted only as far as the window reaches.
BOOLEAN ReadFlashMapEntry(UINT32 FlashMap, UINT32 Index, FLASH_MAP_ENTRY *Entry);

// The table's first Kind 0 entry of the main area type, copied out. FALSE when
// there is none inside the window.
BOOLEAN FindMainAreaEntry(UINT32 FlashMap, FLASH_MAP_ENTRY *Entry);
