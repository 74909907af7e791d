// SPDX-License-Identifier: Apache-2.0
// HOB layouts of the PI specification, volume 3.
#pragma once
#include "Guid.h"

// Describes the hand-off blocks, a list that lies back to back in memory. A reader starts at the
// hand-off table and adds each HobLength to reach the next header, until the end type stops it.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Includes this header. Being 16 bits wide, it keeps a block, and so a pool allocation carried
  // in one, below 64 KiB.
  UINT16 HobLength;
  UINT32 Reserved;
};

// The payload starts at byte 24, so a 64-byte payload needs a HobLength of 88.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Payload follows.
};

// Phase handoff information table: always the first HOB of the list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  // Free memory lies between this and EfiFreeMemoryBottom; the list grows up from below while page
  // allocations come down from the top.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};

// Pre-memory pool allocation: the memory follows the header.
struct EFI_HOB_MEMORY_POOL {
  EFI_HOB_GENERIC_HEADER Header;
};

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB generic header");
static_assert(OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "HobLength offset");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24 && OFFSET_OF(EFI_HOB_GUID_TYPE, Name) == 8, "GUID-extension HOB");
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB");
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40 &&
                  OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48,
              "PHIT HOB layout");
