// The seam between the module and the machine it runs on. One implementation
// per target: platform/ia32 for firmware, platform/host for everything else.
#pragma once
#include "PiPeiServices.h"

// The PEI services pointer, found as PI prescribes for IA-32: the
// EFI_PEI_SERVICES ** stored just below the base of the interrupt descriptor
// table. Read afresh on every call; the pointer handed to the entry is not used.
CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID);

// The one way the module reads flash. Returns a readable pointer to the Length
// bytes at physical Address, or null when any of them lies outside the flash
// window or the range wraps past 4 GiB. Length 0 asks only that Address lie in
// the window. The pointer carries no alignment guarantee.
CONST VOID *FlashRange(UINT32 Address, UINT32 Length);
