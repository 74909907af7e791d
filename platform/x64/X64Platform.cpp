// SPDX-License-Identifier: Apache-2.0
// X64 firmware: PEI in long mode. Flash is decoded at its physical addresses
// below 4 GiB, identity-mapped, and the PEI Foundation keeps the services
// pointer in the 8 bytes below the IDT.
#include "platform/Platform.h"

// The window's base is the build's one setting (CMakeLists.txt), shared with
// the host tools: a build that forgot it must not decode a guessed window.
#ifndef PORTOLAN_FLASH_BASE
#error "PORTOLAN_FLASH_BASE comes from the build (CMakeLists.txt)"
#endif

namespace {
#pragma pack(push, 1)
struct X64_DESCRIPTOR {
  UINT16 Limit;
  UINT64 Base;
};
#pragma pack(pop)
static_assert(sizeof(X64_DESCRIPTOR) == 10, "sidt stores 10 bytes in long mode");
}  // namespace

// Out of line: a dozen callers share one copy of the sidt and the loads.
__attribute__((noinline)) CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID) {
  X64_DESCRIPTOR Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return *(CONST EFI_PEI_SERVICES ***)(UINTN)(Idtr.Base - sizeof(UINT64));
}

// Out of line on purpose: every read of flash calls this one check rather than
// carrying its own copy. In 64 bits, native here: Address lies in the window
// when it is at or above the base and below 4 GiB, and the Length bytes fit
// before 4 GiB.
__attribute__((noinline)) CONST VOID *FlashRange(UINT64 Address, UINT32 Length) {
  if (Address < PORTOLAN_FLASH_BASE || Address >= FLASH_WINDOW_END || Length > FLASH_WINDOW_END - Address) {
    return nullptr;
  }
  return (CONST VOID *)(UINTN)Address;
}
