// SPDX-License-Identifier: Apache-2.0
// The configuration PPI: lookups under the module's vendor GUID, in the primary
// store first, then in the fallback store inside the flash-map file.
#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"
#include "platform/Platform.h"
#include "support/Pool.h"

namespace {

// Open, read and close the store at Base (only the low half of a base is an
// address): the open's error, or the read's status. With MissNeedsWhole, a
// miss in a store that left live records out for lack of pool is
// EFI_OUT_OF_RESOURCES: one of them may have held the value.
EFI_STATUS ReadStoreValue(UINT32 Base, UINT32 Size, CONST CHAR16 *Name, UINT32 *DataSize, VOID *Data,
                          BOOLEAN MissNeedsWhole) {
  CONFIG_STORE *Store;
  EFI_STATUS Status = OpenConfigStore(Base, Size, &Store);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReadConfigValue(Store, Name, &gConfigVendorGuid, DataSize, Data);
  if (MissNeedsWhole && Status == EFI_NOT_FOUND && Store->RecordsLeftOut != 0) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  (VOID) CloseConfigStore(Store);
  return Status;
}

}  // namespace

EFI_STATUS InstallConfigPpi(UINT64 FallbackBase, UINT32 FallbackSize, UINT64 PrimaryBase, UINT32 PrimarySize) {
  UINT8 *Pool = (UINT8 *)PoolAllocZero(CONFIG_PPI_INSTANCE_POOL_SIZE);
  if (Pool == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Misalignment = (UINTN)Pool % CONFIG_PPI_INSTANCE_ALIGNMENT;
  CONFIG_PPI_INSTANCE *Instance =
      (CONFIG_PPI_INSTANCE *)(Pool + (Misalignment == 0 ? 0 : CONFIG_PPI_INSTANCE_ALIGNMENT - Misalignment));
  Instance->Signature = CONFIG_PPI_SIGNATURE;
  Instance->Ppi.GetConfigValue = GetConfigValue;
  Instance->PpiDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Instance->PpiDescriptor.Guid = &gConfigPpiGuid;
  Instance->PpiDescriptor.Ppi = &Instance->Ppi;
  Instance->FallbackBase = FallbackBase;
  Instance->FallbackSize = FallbackSize;
  Instance->PrimaryBase = PrimaryBase;
  Instance->PrimarySize = PrimarySize;
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  return (*Services)->InstallPpi(Services, &Instance->PpiDescriptor);
}

EFI_STATUS EFIAPI GetConfigValue(CONST EFI_PEI_SERVICES **PeiServices, CONFIG_PPI *This, CONST CHAR16 *VariableName,
                                 UINT32 *DataSize, VOID *Data) {
  (VOID) PeiServices;
  CONST CONFIG_PPI_INSTANCE *Instance = BASE_CR(This, CONFIG_PPI_INSTANCE, Ppi);
  EFI_STATUS Status =
      ReadStoreValue((UINT32)Instance->PrimaryBase, Instance->PrimarySize, VariableName, DataSize, Data, TRUE);
  // A value too long for the caller's buffer is still the primary store's
  // answer. A primary store that could not be read whole for lack of pool (its
  // context, or a record) may have held the value: answering from the fallback
  // would report another value as success.
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL || Status == EFI_OUT_OF_RESOURCES) {
    return Status;
  }
  return ReadStoreValue((UINT32)Instance->FallbackBase, Instance->FallbackSize, VariableName, DataSize, Data, FALSE);
}
