// SPDX-License-Identifier: Apache-2.0
// The main-volume check: a missing or damaged main firmware volume switches the
// boot to recovery mode and announces it with the boot-in-recovery-mode PPI.
#include "startup/Startup.h"
#include "FlashMap.h"
#include "flashmap/AreaRecordSearch.h"
#include "flashmap/FlashMapTable.h"
#include "fv/FvWalk.h"
#include "fv/Signatures.h"
#include "platform/Platform.h"

namespace {

// The PI boot-in-recovery-mode PPI carries no interface: only its presence counts.
constexpr EFI_PEI_PPI_DESCRIPTOR kRecoveryModePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiBootInRecoveryModePpiGuid, nullptr};

// TRUE when a volume header with the "_FVH" signature lies wholly inside the
// flash window at Volume and its files' headers are sound up to Length (the
// area's length, not the header's FvLength).
BOOLEAN MainVolumeIsSound(UINT32 Volume, UINT64 Length) {
  CONST UINT8 *Header = (CONST UINT8 *)FlashRange(Volume, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  if (Header == nullptr) {
    return FALSE;  // a header cut off by the window counts as no volume
  }
  return IsVolumeSignature(Header + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) &&
         !EFI_ERROR(VerifyFvFileHeaders(Volume, Length));
}

// The record every other module is handed is the first published one, so that
// is the volume tested; a main entry that a HOB shortage left out is tested as
// well, so that the shortage cannot hide its volume's damage.
BOOLEAN MainAreaDamaged(UINT32 FlashMap, BOOLEAN MainLeftOut) {
  CONST UINT8 *Record = FindAreaRecord(&gFlashMapHobGuid, FLASH_AREA_TYPE_MAIN);
  if (Record != nullptr) {
    UINT64 Base;
    UINT64 Length;
    ReadAreaRange(Record, &Base, &Length);
    if (!MainVolumeIsSound((UINT32)Base, Length)) {
      return TRUE;
    }
  }
  CONST UINT8 *Entry = MainLeftOut ? FindMainAreaEntry(FlashMap) : nullptr;
  return Entry != nullptr && !MainVolumeIsSound(FlashMapEntryBase(Entry), FlashMapEntryLength(Entry));
}

}  // namespace

EFI_STATUS CheckMainVolume(UINT32 FlashMap, BOOLEAN MainLeftOut) {
  if (!MainAreaDamaged(FlashMap, MainLeftOut)) {
    return EFI_SUCCESS;  // sound, or no main area to test
  }
  // The current boot mode is not consulted: a damaged main volume always means recovery.
  CONST EFI_PEI_SERVICES **Services = PeiServicesPtr();
  EFI_STATUS Status = (*Services)->SetBootMode(Services, BOOT_IN_RECOVERY_MODE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = (*Services)->InstallPpi(Services, &kRecoveryModePpiDescriptor);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}
