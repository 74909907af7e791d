// SPDX-License-Identifier: Apache-2.0
// The seam between the module and the machine it runs on. One implementation
// per target: platform/ia32 and platform/x64 for firmware, platform/host for
// everything else.
#pragma once
#include "PiPeiServices.h"

// The flash window's end: the part is mapped so that its last byte is the last
// byte of the 32-bit physical address space.
#define FLASH_WINDOW_END 0x100000000ULL

// The PEI services pointer, found as PI prescribes: the EFI_PEI_SERVICES **
// stored just below the base of the interrupt descriptor table (4 bytes below
// on IA-32, 8 on x64). Read afresh on every call; the pointer handed to the
// entry is not used.
CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID);

// Every target's window keeps two guarantees that the walk and the searches
// rely on to work in 32 bits: it is one range that ends at 4 GiB, and it never
// holds address 0 (it starts far above), so an address inside it is never 0
// and 4 GiB less that address is 0 - Address in 32 bits.
//
// The one way the module reads flash, and the one place that bounds a read.
// Returns a readable pointer to the Length bytes at physical Address, or null
// when any of them lies outside the flash window, which ends at 4 GiB: callers
// add offsets in 64 bits and leave every bound to this. Length 0 asks only that
// Address lie in the window. The pointer carries no alignment guarantee.
CONST VOID *FlashRange(UINT64 Address, UINT32 Length);
