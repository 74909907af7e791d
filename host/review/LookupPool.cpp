// SPDX-License-Identifier: Apache-2.0
#include "review/LookupPool.h"

#include "config/ConfigStoreReader.h"
#include "foundation/Foundation.h"

namespace portolan::inspect {
namespace {

constexpr std::uint64_t kPoolHobHeader = 8;

// Both records are packed to 4, so on any target they are their fixed-width
// fields plus their pointers: the context's three list heads of two links
// each, the node's two links and the copy's address.
constexpr std::uint64_t kContextPointers = 6, kNodePointers = 3;
constexpr std::uint64_t kContextFixed = sizeof(CONFIG_STORE) - kContextPointers * sizeof(VOID *);
static_assert(sizeof(STORE_LIST_NODE) == kNodePointers * sizeof(VOID *), "a node is pointers only");

// A size one pool HOB cannot hold is refused, and takes nothing but the call.
void Allocate(PoolCost &Cost, std::uint64_t Size) {
  Cost.Allocations += 1;
  if (Size > host::kMaxPoolAllocation) return;
  Cost.Bytes += Size;
  Cost.Heap += kPoolHobHeader + ((Size + 7) & ~std::uint64_t{7});
}

}  // namespace

PoolCost operator+(const PoolCost &A, const PoolCost &B) {
  return PoolCost{A.Bytes + B.Bytes, A.Allocations + B.Allocations, A.Heap + B.Heap};
}

PoolCost StoreLookupPool(std::span<const std::uint32_t> KeptLengths, unsigned PointerSize) {
  PoolCost Cost;
  Allocate(Cost, kContextFixed + kContextPointers * PointerSize);
  for (std::uint32_t Length : KeptLengths) {
    Allocate(Cost, kNodePointers * PointerSize);
    Allocate(Cost, Length);
  }
  return Cost;
}

}  // namespace portolan::inspect
