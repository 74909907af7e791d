// SPDX-License-Identifier: Apache-2.0
// What the boot stub and the host tools agree on: where the stub lies in
// flash, where it keeps its RAM, how it exits, and the query file that tells
// it which PPI calls to make after the PEIM's entry. Freestanding, below both:
// the stub and the observer include it as the host's boot images do.
#pragma once
#include "Guid.h"

// The stub is linked to occupy [BOOT_STUB_BASE, 4 GiB): the body of a raw
// volume top file (gEfiFfsVolumeTopFileGuid) whose last 16 bytes hold the
// reset vector. Its 24-byte file header lies just below BOOT_STUB_BASE.
#define BOOT_STUB_BASE 0xFFFF8000U
#define BOOT_STUB_SIZE 0x8000U

// RAM as the stub uses it (QEMU's RAM starts at address 0 and needs no set-up).
#define BOOT_RAM_DATA 0x00010000U          // the stub's own variables
#define BOOT_STACK_TOP 0x00080000U         // grows down
#define BOOT_HEAP_BASE 0x00100000U         // HOB list and pool
#define BOOT_HEAP_SIZE 0x00040000U         // as the host Foundation's default heap
#define BOOT_VALUE_ARENA 0x01000000U       // buffers handed to GetConfigValue, kept for the report
#define BOOT_VALUE_ARENA_SIZE 0x0B000000U  // QEMU runs with 256 MiB

// HOB conventions shared with the host Foundation, so the two HOB lists compare.
#define BOOT_HOB_FILL 0xA5

// isa-debug-exit: QEMU exits with (value << 1) | 1.
#define BOOT_EXIT_PORT 0xF4
#define BOOT_EXIT_ENTRY_SUCCESS 0x00  // QEMU exit status 1
#define BOOT_EXIT_ENTRY_ERROR 0x01    // QEMU exit status 3
#define BOOT_EXIT_STUB_FAILURE 0x02   // QEMU exit status 5: no PEIM, a fault, a bad query file

// The query file: a freeform file of the boot volume whose first raw section
// holds a BOOT_QUERY_HEADER and then Count records, each a BOOT_QUERY_RECORD
// followed by NameLength CHAR16s (no terminator). Every field little-endian,
// records byte-packed one after the other.
inline constexpr EFI_GUID gBootQueryFileGuid = {
    0x89476454, 0x9887, 0x4b7c, {0x8c, 0x23, 0x58, 0xa8, 0xa2, 0xbd, 0x7f, 0xf0}};

#define BOOT_QUERY_SIGNATURE 0x59525150U  // "PQRY"
#define BOOT_QUERY_AREA 1                 // FindAreaEntries(AreaType = Value)
#define BOOT_QUERY_GET 2                  // GetConfigValue(Name)

#define BOOT_QUERY_SIZE_GIVEN 0x01  // one call with *DataSize = Value; else a size query, then a read
#define BOOT_QUERY_DATA_NULL 0x02   // with BOOT_QUERY_SIZE_GIVEN: Data is null
#define BOOT_QUERY_MAX_NAME 128     // CHAR16s

#pragma pack(push, 1)
struct BOOT_QUERY_HEADER {
  UINT32 Signature;
  UINT16 Count;
  UINT16 Reserved;
};

struct BOOT_QUERY_RECORD {
  UINT8 Kind;
  UINT8 Flags;
  UINT16 NameLength;
  UINT32 Value;  // area type, or the size handed in
};
#pragma pack(pop)

static_assert(sizeof(BOOT_QUERY_HEADER) == 8, "query header");
static_assert(sizeof(BOOT_QUERY_RECORD) == 8, "query record");
