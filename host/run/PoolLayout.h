// SPDX-License-Identifier: Apache-2.0
// What the module asks AllocatePool for, by record, on each architecture it is
// built for. The configuration PPI's instance, an open store's context and a
// list node hold pointers: 4 bytes on IA-32, 8 on x64 and on the 64-bit host,
// which so runs the module with x64's layout. A record's copy is the record's
// length everywhere. Constants only: the layout test compiles this beside the
// module's headers for each firmware target and holds them to its sizeof.
#pragma once
#include "Base.h"

namespace portolan::run {

enum class Arch : UINT8 { Ia32, X64 };

struct PoolLayout {
  UINT32 ConfigInstance;  // CONFIG_PPI_INSTANCE_POOL_SIZE
  UINT32 StoreContext;    // sizeof(CONFIG_STORE)
  UINT32 ListNode;        // sizeof(STORE_LIST_NODE)
};

inline constexpr PoolLayout kIa32Pool = {56, 36, 12};
inline constexpr PoolLayout kX64Pool = {79, 60, 24};

constexpr const PoolLayout &PoolLayoutOf(Arch Target) { return Target == Arch::X64 ? kX64Pool : kIa32Pool; }

}  // namespace portolan::run
