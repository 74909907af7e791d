// SPDX-License-Identifier: Apache-2.0
// What the entry and publication bodies both check of the flash map's HOBs:
// the table's entries as the window holds them, each record's fields, and
// FindAreaEntries over the HOB list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FlashMap.h"
#include "FlashMapPpi.h"
#include "PiHob.h"
#include "foundation/Foundation.h"

namespace portolan::fuzz {

bool IsGuid(const void *P, const EFI_GUID &G);
bool IsZero(const void *P, std::size_t N);
// Address .. Address + Length inside the window [Base, Base + Size).
bool InWindow(std::uint32_t Base, std::uint32_t Size, std::uint32_t Address, std::uint64_t Length);
// The u32 at Address of the window image; *Ok false (and 0) when it is not inside.
std::uint32_t ReadU32(std::span<const std::uint8_t> Image, std::uint32_t Base, std::uint32_t Address, bool *Ok);

struct TableEntry {
  EFI_GUID AreaGuid;
  std::uint16_t Kind;
  std::uint8_t AreaType;
  std::uint32_t Base;
  std::uint32_t Length;
};

// The table's published entries (Kind 0 and 1), in order, as far as they lie
// in the window; *Whole tells whether all NumEntries do. A table whose 12-byte
// header leaves the window has none, and is whole. Into is the caller's, kept
// with its capacity from input to input.
const std::vector<TableEntry> &PublishedEntries(std::span<const std::uint8_t> Image, std::uint32_t WindowBase,
                                                std::uint32_t Table, bool *Whole, std::vector<TableEntry> &Into);

// A flash map HOB's or an area HOB's record: one entry, zero upper halves, the
// GUIDs its area type gives (flash map HOBs) or none (area HOBs, whose reserved
// bytes keep HobFill, what CreateHob left).
void CheckAreaRecord(const EFI_HOB_GUID_TYPE *Hob, std::uint8_t HobFill);
// The HOB's record matches the table entry: kind, type, base, length, and the
// area HOB's name.
bool RecordMatches(const EFI_HOB_GUID_TYPE *Hob, const TableEntry &E);

// FindAreaEntries for AreaType answers from the earliest matching flash map
// HOB, or EFI_NOT_FOUND with its out-values untouched.
void RunAreaQuery(const host::Foundation &Pei, const FLASH_MAP_PPI *Ppi, std::uint8_t AreaType);

}  // namespace portolan::fuzz
