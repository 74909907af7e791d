// SPDX-License-Identifier: Apache-2.0
// What a runner of the Foundation probe needs: its entry, and the
// GUID-extension HOB it leaves, FOUNDATION_PROBE_RESULTS UINT32 slots whose
// last filled one is FOUNDATION_PROBE_DONE when every probe ran.
#pragma once
#include "PiPeiServices.h"

inline constexpr EFI_GUID gFoundationProbeResultsGuid = {
    0xf2a4df8c, 0xccd3, 0x4709, {0x88, 0x70, 0xd4, 0x20, 0xd4, 0xee, 0x53, 0x8f}};

#define FOUNDATION_PROBE_RESULTS 160
#define FOUNDATION_PROBE_DONE 0x600DF00DU

extern "C" EFI_STATUS EFIAPI FoundationProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **Ps);
