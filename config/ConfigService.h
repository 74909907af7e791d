// SPDX-License-Identifier: Apache-2.0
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

// Pool taken for the instance. Pool comes only 4-byte aligned when the HOB list
// holds lengths that are not multiples of 8, yet the Foundation and other modules
// read the interface and the descriptor through their own types: where pointers
// need more than 4 bytes, the instance is moved up to pointer alignment inside a
// slightly larger block.
#define CONFIG_PPI_INSTANCE_ALIGNMENT (sizeof(VOID *) > 4 ? sizeof(VOID *) : 1)
#define CONFIG_PPI_INSTANCE_POOL_SIZE (sizeof(CONFIG_PPI_INSTANCE) + CONFIG_PPI_INSTANCE_ALIGNMENT - 1)

// Installs the configuration PPI over the two stores: EFI_OUT_OF_RESOURCES
// without pool for the instance, else InstallPpi's status.
EFI_STATUS InstallConfigPpi(UINT64 FallbackBase, UINT32 FallbackSize, UINT64 PrimaryBase, UINT32 PrimarySize);

// VariableName under gConfigVendorGuid, from the primary store, else from the
// fallback store, whose status is then the answer. EFI_OUT_OF_RESOURCES, and
// the fallback not consulted, when the primary store's context found no pool,
// or when it misses the value after leaving live records out for lack of pool.
EFI_STATUS EFIAPI GetConfigValue(CONST EFI_PEI_SERVICES **PeiServices, CONFIG_PPI *This, CONST CHAR16 *VariableName,
                                 UINT32 *DataSize, VOID *Data);
