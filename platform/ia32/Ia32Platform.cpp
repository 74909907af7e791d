// SPDX-License-Identifier: Apache-2.0
// IA-32 firmware: flash is decoded at its physical addresses, and the PEI
// Foundation keeps the services pointer below the IDT.
#include "platform/Platform.h"

// The window's base is the build's one setting (CMakeLists.txt), shared with
// the host tools: a build that forgot it must not decode a guessed window.
#ifndef PORTOLAN_FLASH_BASE
#error "PORTOLAN_FLASH_BASE comes from the build (CMakeLists.txt)"
#endif

namespace {
#pragma pack(push, 1)
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};
#pragma pack(pop)
}  // namespace

// Out of line: a dozen callers share one copy of the sidt and the loads.
__attribute__((noinline)) CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID) {
  IA32_DESCRIPTOR Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return *(CONST EFI_PEI_SERVICES ***)(UINTN)(Idtr.Base - sizeof(UINT32));
}

// Out of line on purpose: every read of flash calls this one check rather than
// carrying its own copy. Worked in 32-bit halves, which IA-32 does in a few
// instructions: Address lies in the window when its upper half is 0 and its
// lower at or above the base, and then 4 GiB - Address is 0 - Low, never 0.
__attribute__((noinline)) CONST VOID *FlashRange(UINT64 Address, UINT32 Length) {
  UINT32 Low = (UINT32)Address;
  if ((UINT32)(Address >> 32) != 0 || Low < PORTOLAN_FLASH_BASE || Length > 0U - Low) {
    return nullptr;
  }
  return (CONST VOID *)(UINTN)Low;
}
