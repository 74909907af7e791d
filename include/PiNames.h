// Names of the PEI services and of the statuses, for logs and reports on the
// host and in the boot stub. The module itself prints nothing.
#pragma once
#include "Base.h"

// The callable services of EFI_PEI_SERVICES, in table order (the CpuIo and
// PciCfg pointer slots left out).
inline constexpr CONST CHAR8 *gPeiServiceNames[] = {
    "InstallPpi",         "ReInstallPpi",     "LocatePpi",        "NotifyPpi",         "GetBootMode",
    "SetBootMode",        "GetHobList",       "CreateHob",        "FfsFindNextVolume", "FfsFindNextFile",
    "FfsFindSectionData", "InstallPeiMemory", "AllocatePages",    "AllocatePool",      "CopyMem",
    "SetMem",             "ReportStatusCode", "ResetSystem",      "FfsFindFileByName", "FfsGetFileInfo",
    "FfsGetVolumeInfo",   "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2",  "ResetSystem2",
    "FreePages",
};
inline constexpr UINTN gPeiServiceNameCount = sizeof(gPeiServiceNames) / sizeof(gPeiServiceNames[0]);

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
