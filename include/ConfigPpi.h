// SPDX-License-Identifier: Apache-2.0
// CONFIG_PPI: other PEI modules read named configuration values through it.
#pragma once
#include "PiPeiServices.h"

struct CONFIG_PPI;

// Reads the value VariableName under the module's vendor GUID, from the primary
// store, else from the fallback store. *DataSize is in/out: the buffer's size
// in, the value's length out on EFI_SUCCESS and EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *CONFIG_GET_VALUE)(CONST EFI_PEI_SERVICES **PeiServices, CONFIG_PPI *This,
                                             CONST CHAR16 *VariableName, UINT32 *DataSize, VOID *Data);

struct CONFIG_PPI {
  CONFIG_GET_VALUE GetConfigValue;
};
