#include "review/LookupPool.h"

namespace portolan::inspect {
namespace {

constexpr std::uint64_t kPoolHobHeader = 8;

void Allocate(PoolCost &Cost, std::uint64_t Size) {
  Cost.Bytes += Size;
  Cost.Allocations += 1;
  Cost.Heap += kPoolHobHeader + ((Size + 7) & ~std::uint64_t{7});
}

}  // namespace

PoolCost operator+(const PoolCost &A, const PoolCost &B) {
  return PoolCost{A.Bytes + B.Bytes, A.Allocations + B.Allocations, A.Heap + B.Heap};
}

PoolCost StoreLookupPool(std::span<const std::uint32_t> KeptLengths, unsigned PointerSize) {
  PoolCost Cost;
  Allocate(Cost, 8 + 6 * std::uint64_t{PointerSize});  // CONFIG_STORE: base, size, three list heads
  for (std::uint32_t Length : KeptLengths) {
    Allocate(Cost, 3 * std::uint64_t{PointerSize});  // STORE_LIST_NODE: two links and the copy's address
    Allocate(Cost, Length);
  }
  return Cost;
}

}  // namespace portolan::inspect
