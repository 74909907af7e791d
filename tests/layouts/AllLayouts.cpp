// Compiled for IA-32 targets by the test suite: every static_assert on the
// shared layouts must hold there as on the host.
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

static_assert(sizeof(VOID *) == 4, "compiled for a 32-bit target");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor on IA-32");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * 4, "AllocatePool slot on IA-32");
static_assert(OFFSET_OF(CONFIG_PPI_INSTANCE, Ppi) == 4 && OFFSET_OF(CONFIG_PPI_INSTANCE, PpiDescriptor) == 8,
              "config instance on IA-32");
