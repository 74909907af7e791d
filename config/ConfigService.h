// The configuration PPI as the module installs it: one instance in pool memory.
#pragma once
#include "ConfigPpi.h"

#define CONFIG_PPI_SIGNATURE 0x49504342U  // "BCPI"

struct CONFIG_PPI_INSTANCE {
  UINT32 Signature;
  CONFIG_PPI Ppi;
  EFI_PEI_PPI_DESCRIPTOR PpiDescriptor;
  UINT64 FallbackBase;
  UINT32 FallbackSize;
  UINT64 PrimaryBase;
  UINT32 PrimarySize;
};

EFI_STATUS InstallConfigPpi(UINT64 FallbackBase, UINT32 FallbackSize, UINT64 PrimaryBase, UINT32 PrimarySize);

EFI_STATUS EFIAPI GetConfigValue(CONST EFI_PEI_SERVICES **PeiServices, CONFIG_PPI *This,
                                 CONST CHAR16 *VariableName, UINT32 *DataSize, VOID *Data);
