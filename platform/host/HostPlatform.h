// SPDX-License-Identifier: Apache-2.0
// What the host tools set up in place of the hardware: the flash window and the
// interrupt descriptor table register. The module never includes this.
#pragma once
#include "platform/Platform.h"

// No flash part is decoded below 2 GiB. The floor keeps address 0 out of the
// window, which the module counts on: a volume header there would make
// 4 GiB - Volume, worked in 32 bits, 0.
#define HOST_FLASH_WINDOW_FLOOR 0x80000000U

// Maps physical [4 GiB - Size, 4 GiB) onto Image. Size 0 empties the window;
// so does a window reaching below HOST_FLASH_WINDOW_FLOOR, refused with FALSE.
BOOLEAN HostSetFlashWindow(CONST UINT8 *Image, UINT32 Size);
UINT32 HostFlashWindowBase(VOID);
UINT32 HostFlashWindowSize(VOID);
// What the window maps onto, null when it is empty: with the size, what
// HostSetFlashWindow takes to bring this window back.
CONST UINT8 *HostFlashWindowImage(VOID);

// Sets the emulated IDTR base. The services pointer is stored in the
// pointer-sized slot just below it (4 bytes on IA-32, 8 on a 64-bit host).
VOID HostSetIdtBase(CONST VOID *Base);

// Bytes granted by FlashRange since the last reset, for benchmarks.
UINT64 HostFlashBytesRequested(VOID);
VOID HostResetFlashCounters(VOID);

// Turns a host pointer into the window back into a physical address; 0 when it
// does not point into the window.
UINT32 HostFlashAddressOf(CONST VOID *Pointer);
