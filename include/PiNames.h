// SPDX-License-Identifier: Apache-2.0
// Names of the PEI services and of the statuses, for logs and reports on the
// host and in the boot stub. The module itself prints nothing.
#pragma once
#include "PiFirmwareVolume.h"
#include "PiPeiServices.h"

// The callable services of EFI_PEI_SERVICES, in table order (the CpuIo and
// PciCfg pointer slots left out). The one list of them: the names below, the
// emulated Foundation's Service and the boot stub's BOOT_SERVICE expand it.
// clang-format off
#define PEI_SERVICE_SLOTS(X)                                                                                    \
  X(InstallPpi) X(ReInstallPpi) X(LocatePpi) X(NotifyPpi) X(GetBootMode) X(SetBootMode) X(GetHobList)         \
  X(CreateHob) X(FfsFindNextVolume) X(FfsFindNextFile) X(FfsFindSectionData) X(InstallPeiMemory)              \
  X(AllocatePages) X(AllocatePool) X(CopyMem) X(SetMem) X(ReportStatusCode) X(ResetSystem)                     \
  X(FfsFindFileByName) X(FfsGetFileInfo) X(FfsGetVolumeInfo) X(RegisterForShadow) X(FindSectionData3)         \
  X(FfsGetFileInfo2) X(ResetSystem2) X(FreePages)
// clang-format on

#define PEI_SERVICE_NAME(Slot) #Slot,
inline constexpr CONST CHAR8 *gPeiServiceNames[] = {PEI_SERVICE_SLOTS(PEI_SERVICE_NAME)};
#undef PEI_SERVICE_NAME
inline constexpr UINTN gPeiServiceNameCount = sizeof(gPeiServiceNames) / sizeof(gPeiServiceNames[0]);

// The list's order is the table's: each slot lies above the one before it,
// the first right after the header, the last at the table's end, and only the
// two pointer slots are missing.
#define PEI_SERVICE_OFFSET(Slot) OFFSET_OF(EFI_PEI_SERVICES, Slot),
inline constexpr UINTN gPeiServiceOffsets[] = {PEI_SERVICE_SLOTS(PEI_SERVICE_OFFSET)};
#undef PEI_SERVICE_OFFSET

constexpr BOOLEAN PeiServiceSlotsInTableOrder(VOID) {
  for (UINTN Index = 1; Index < gPeiServiceNameCount; Index++) {
    if (gPeiServiceOffsets[Index] <= gPeiServiceOffsets[Index - 1]) {
      return FALSE;
    }
  }
  return gPeiServiceOffsets[0] == sizeof(EFI_TABLE_HEADER) &&
         gPeiServiceOffsets[gPeiServiceNameCount - 1] + sizeof(VOID *) == sizeof(EFI_PEI_SERVICES);
}
static_assert(PeiServiceSlotsInTableOrder(), "the service list follows EFI_PEI_SERVICES");
static_assert(gPeiServiceNameCount + 2 == (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *),
              "every slot but CpuIo and PciCfg listed");
static_assert(OFFSET_OF(EFI_PEI_SERVICES, CpuIo) == OFFSET_OF(EFI_PEI_SERVICES, ResetSystem) + sizeof(VOID *) &&
                  OFFSET_OF(EFI_PEI_SERVICES, PciCfg) + sizeof(VOID *) ==
                      OFFSET_OF(EFI_PEI_SERVICES, FfsFindFileByName),
              "the two pointer slots sit between ResetSystem and FfsFindFileByName");

struct EFI_STATUS_NAME {
  EFI_STATUS Status;
  CONST CHAR8 *Name;
};

inline constexpr EFI_STATUS_NAME gEfiStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
};

// A file state reduced to its highest set bit, as the volume walk reads it.
constexpr CONST CHAR8 *FfsFileStateName(UINT8 State) {
  switch (State) {
    case EFI_FILE_HEADER_CONSTRUCTION:
      return "header construction";
    case EFI_FILE_HEADER_VALID:
      return "header valid";
    case EFI_FILE_DATA_VALID:
      return "data valid";
    case EFI_FILE_MARKED_FOR_UPDATE:
      return "marked for update";
    case EFI_FILE_DELETED:
      return "deleted";
    case EFI_FILE_HEADER_INVALID:
      return "header invalid";
    case 0:
      return "no state bit";
    default:
      return "reserved state bit";
  }
}
