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

CONST EFI_PEI_SERVICES **PeiServicesPtr(VOID) {
  IA32_DESCRIPTOR Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return *(CONST EFI_PEI_SERVICES ***)(UINTN)(Idtr.Base - sizeof(UINT32));
}

CONST VOID *FlashRange(UINT64 Address, UINT32 Length) {
  if (Address < PORTOLAN_FLASH_BASE || Address >= FLASH_WINDOW_END || Length > FLASH_WINDOW_END - Address) {
    return nullptr;
  }
  return (CONST VOID *)(UINTN)Address;
}
