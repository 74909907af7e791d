// SPDX-License-Identifier: Apache-2.0
#include "run/TargetPool.h"

#include <vector>

#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"

namespace portolan::run {
namespace {

// The host's own layout is the one the prediction starts from.
static_assert(sizeof(VOID *) == 8, "the host runs the module with 8-byte pointers, as x64 does");
static_assert(kX64Pool.ConfigInstance == CONFIG_PPI_INSTANCE_POOL_SIZE &&
                  kX64Pool.StoreContext == sizeof(CONFIG_STORE) && kX64Pool.ListNode == sizeof(STORE_LIST_NODE),
              "the host's pool requests are x64's");

constexpr std::size_t kPoolHobHeader = sizeof(EFI_HOB_MEMORY_POOL);

}  // namespace

const char *ArchName(Arch Target) { return Target == Arch::X64 ? "x64" : "ia32"; }

std::optional<Arch> ArchFromName(std::string_view Name) {
  if (Name == "ia32") return Arch::Ia32;
  if (Name == "x64") return Arch::X64;
  return std::nullopt;
}

void PredictPool(RunReport &R, Arch Target) {
  const PoolLayout &From = kX64Pool;
  const PoolLayout &To = PoolLayoutOf(Target);
  std::vector<std::uint64_t> Granted;  // the predicted sizes of granted requests, in order
  bool CopyNext = false;
  for (CallLogEntry &C : R.Calls) {
    if (C.Which != host::Service::AllocatePool) continue;
    const std::uint64_t Size = PoolSizeOf(C);
    std::uint64_t Predicted = Size;
    if (CopyNext) {
      CopyNext = false;  // a record's copy: its length on every target
    } else if (Size == From.ListNode) {
      Predicted = To.ListNode;
      CopyNext = !EFI_ERROR(C.Status);
    } else if (Size == From.StoreContext) {
      Predicted = To.StoreContext;
    } else if (Size == From.ConfigInstance) {
      Predicted = To.ConfigInstance;
    }
    C.Args = "Size=" + std::to_string(Predicted);
    if (!EFI_ERROR(C.Status)) Granted.push_back(Predicted);
  }
  // Each granted request made one pool HOB, in the same order.
  std::size_t Next = 0;
  for (HobRecord &H : R.Hobs) {
    if (H.Type != EFI_HOB_TYPE_MEMORY_POOL || Next == Granted.size()) continue;
    H.Length = static_cast<std::uint16_t>((kPoolHobHeader + Granted[Next++] + 7) & ~std::uint64_t{7});
    H.Bytes.resize(H.Length);
    __builtin_memcpy(H.Bytes.data() + 2, &H.Length, sizeof(H.Length));
  }
}

}  // namespace portolan::run
