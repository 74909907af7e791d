// IA-32 firmware: flash is decoded at its physical addresses, and the PEI
// Foundation keeps the services pointer below the IDT.
#include "platform/Platform.h"

#ifndef PORTOLAN_FLASH_BASE
#define PORTOLAN_FLASH_BASE 0xFF800000U  // an 8 MiB part ending at 4 GiB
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
