// SPDX-License-Identifier: Apache-2.0
// Compiled for the firmware's targets by the test suite (IA-32, and x64 as the
// X64 PEIM is compiled): every static_assert on the shared layouts must hold
// there as on the host.
#include "ConfigPpi.h"
#include "ConfigStore.h"
#include "FlashMap.h"
#include "FlashMapPpi.h"
#include "PiFirmwareVolume.h"
#include "PiHob.h"
#include "PiPeiServices.h"
#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapService.h"
#include "fv/FvWalk.h"
#include "startup/Startup.h"
#include "support/Hob.h"
#include "support/Memory.h"
#include "support/Pool.h"
#include "platform/FlashRead.h"
#include "host/run/PoolLayout.h"

// What portolan run --arch predicts for the firmware's targets (the MSVC-style
// ones, where a UINT64 field is 8-byte aligned even on IA-32) is what the
// module built for them asks for.
#if defined(_WIN32)
constexpr const portolan::run::PoolLayout &kOwnPool =
    sizeof(VOID *) == 4 ? portolan::run::kIa32Pool : portolan::run::kX64Pool;
static_assert(CONFIG_PPI_INSTANCE_POOL_SIZE == kOwnPool.ConfigInstance &&
                  sizeof(CONFIG_STORE) == kOwnPool.StoreContext && sizeof(STORE_LIST_NODE) == kOwnPool.ListNode,
              "the pool the host predicts for this target");
#endif

#if defined(__i386__)
static_assert(sizeof(VOID *) == 4, "compiled for a 32-bit target");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor on IA-32");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * 4, "AllocatePool slot on IA-32");
static_assert(OFFSET_OF(CONFIG_PPI_INSTANCE, Ppi) == 4 && OFFSET_OF(CONFIG_PPI_INSTANCE, PpiDescriptor) == 8,
              "config instance on IA-32");
#else
static_assert(sizeof(VOID *) == 8, "compiled for a 64-bit target");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "PPI descriptor on x64");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * 8, "AllocatePool slot on x64");
static_assert(OFFSET_OF(CONFIG_PPI_INSTANCE, Ppi) == 8 && OFFSET_OF(CONFIG_PPI_INSTANCE, PpiDescriptor) == 16,
              "config instance on x64");
#endif
