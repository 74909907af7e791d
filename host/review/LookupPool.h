// SPDX-License-Identifier: Apache-2.0
// What one GetConfigValue leaves behind in pool for each store it opens: the
// open store's context, then for every live record the reader keeps a list
// node and a copy at the record's full length. PEI gives none of it back, and
// every lookup spends it afresh. A copy larger than one pool HOB can hold is
// refused: its record is left out, and only its call is counted.
#pragma once

#include <cstdint>
#include <span>

namespace portolan::inspect {

struct PoolCost {
  std::uint64_t Bytes = 0;        // the sizes AllocatePool grants
  std::uint64_t Allocations = 0;  // AllocatePool calls
  std::uint64_t Heap = 0;         // the memory-pool HOBs that carry them: 8 + each size rounded up to 8
};

PoolCost operator+(const PoolCost &A, const PoolCost &B);

// The module as built for the firmware: IA-32.
constexpr unsigned kFirmwarePointerSize = 4;

// One lookup's pool in a store whose kept records have these record lengths,
// with pointers of PointerSize bytes: the CONFIG_STORE, then a STORE_LIST_NODE
// (3 P) and a copy (L) per record.
PoolCost StoreLookupPool(std::span<const std::uint32_t> KeptLengths, unsigned PointerSize = kFirmwarePointerSize);

}  // namespace portolan::inspect
