// SPDX-License-Identifier: Apache-2.0
// The observer: a PEIM dispatched after Portolan by a real PEI core (OVMF's),
// which looks at what Portolan left behind only through the core's services,
// as any later PEIM would, and writes it to the debug console as one line of
// JSON in the shape of `portolan run --json`: the boot volume and boot mode,
// every HOB, the instances of the three PPIs Portolan may install, and the
// answers to the calls of the boot stub's query file.
//
// A real core keeps no record for us: `status` is what Portolan's results
// say of it where they say it (null otherwise, with `status_why`), `located`
// holds only the file data its HOB gives, `calls` is left out,
// `boot_mode.before` is null, and `ppis` lists the PPIs located by GUID (in
// the order Portolan installs them) rather than the core's whole database.
// Freestanding and without writable data, like the module: the core may run
// it in place.
#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "firmware/report/ByteReads.h"
#include "firmware/report/QueryReport.h"
#include "firmware/report/ReportOut.h"

namespace {

constexpr UINT32 kMaxVolumes = 64;       // volumes asked for the query file
constexpr UINT32 kMaxPpiInstances = 16;  // instances listed per PPI
constexpr UINT32 kPageSize = 0x1000;
constexpr UINT32 kBootServicesData = 4;  // EfiBootServicesData
constexpr UINT32 kReportSchema = 1;      // the schema of the line, as `portolan run --json`'s

// What Portolan installs, in the order it installs them: the recovery PPI in
// the main-volume check, then the flash map PPI, then the configuration PPI.
CONST EFI_GUID *CONST kWatchedPpis[] = {&gEfiPeiBootInRecoveryModePpiGuid, &gFlashMapPpiGuid, &gConfigPpiGuid};

// Pages rather than pool: a pool allocation is capped below 64 KiB, and the
// answers of a long query file need more.
UINT8 *TakePages(CONST EFI_PEI_SERVICES **Services, UINT32 Size) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  UINT32 Pages = Size / kPageSize + (Size % kPageSize != 0 ? 1 : 0);
  if (Pages == 0 || EFI_ERROR((*Services)->AllocatePages(Services, kBootServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return (UINT8 *)(UINTN)Memory;
}

REPORT_HOB_LIST CurrentHobs(CONST EFI_PEI_SERVICES **Services) {
  REPORT_HOB_LIST List = {};
  VOID *First = nullptr;
  if (EFI_ERROR((*Services)->GetHobList(Services, &First)) || First == nullptr) {
    return List;
  }
  CONST EFI_HOB_HANDOFF_INFO_TABLE *Phit = (CONST EFI_HOB_HANDOFF_INFO_TABLE *)First;
  List.First = (CONST UINT8 *)First;
  List.End = (CONST UINT8 *)(UINTN)(Phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER));
  if (List.End < List.First) {
    List.End = List.First;
  }
  return List;
}

// The body of the query file's raw section in any volume the core knows; 0
// when there is none.
UINT32 FindQueries(CONST EFI_PEI_SERVICES **Services, UINT32 *Size) {
  for (UINT32 Instance = 0; Instance < kMaxVolumes; ++Instance) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (EFI_ERROR((*Services)->FfsFindNextVolume(Services, Instance, &Volume))) {
      return 0;
    }
    EFI_PEI_FILE_HANDLE File = nullptr;
    if (EFI_ERROR((*Services)->FfsFindFileByName(&gBootQueryFileGuid, Volume, &File))) {
      continue;
    }
    VOID *Data = nullptr;
    if (EFI_ERROR((*Services)->FfsFindSectionData(Services, EFI_SECTION_RAW, File, &Data)) || Data == nullptr) {
      continue;
    }
    // The section header in front of the data says its size: 4 bytes, or 8
    // with the 24-bit size all ones and the real one after the type.
    UINT32 At = (UINT32)(UINTN)Data;
    if (Read24(At - 4) >= 4 && Read24(At - 4) != 0xFFFFFF && Read8(At - 1) == EFI_SECTION_RAW) {
      *Size = Read24(At - 4) - 4;
      return At;
    }
    if (Read24(At - 8) == 0xFFFFFF && Read8(At - 5) == EFI_SECTION_RAW && Read32(At - 4) >= 8) {
      *Size = Read32(At - 4) - 8;
      return At;
    }
  }
  return 0;
}

VOID PutPpis(CONST EFI_PEI_SERVICES **Services) {
  Put("[");
  BOOLEAN First = TRUE;
  for (CONST EFI_GUID *Guid : kWatchedPpis) {
    for (UINT32 Instance = 0; Instance < kMaxPpiInstances; ++Instance) {
      EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
      VOID *Ppi = nullptr;
      if (EFI_ERROR((*Services)->LocatePpi(Services, Guid, Instance, &Descriptor, &Ppi)) || Descriptor == nullptr) {
        break;
      }
      Put(First ? "" : ", ");
      First = FALSE;
      Put("{\"guid\": ");
      PutGuidString(Guid);
      Put(", \"flags\": ");
      PutQuotedHex((UINT32)Descriptor->Flags, 8);
      Put(", \"ppi_null\": ");
      Put(Descriptor->Ppi == nullptr ? "true" : "false");
      Put("}");
    }
  }
  Put("]");
}

BOOLEAN Installed(CONST EFI_PEI_SERVICES **Services, CONST EFI_GUID *Guid) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  return !EFI_ERROR((*Services)->LocatePpi(Services, Guid, 0, &Descriptor, &Ppi)) && Descriptor != nullptr;
}

// The entry's status as far as what it left behind tells it: the
// configuration PPI is the last thing it installs, and without an area HOB
// of a configuration store the flash map PPI is. Otherwise the status is not
// known and Why says what is.
BOOLEAN KnownStatus(CONST EFI_PEI_SERVICES **Services, CONST REPORT_HOB_LIST *Hobs, CONST CHAR8 **Why) {
  BOOLEAN StoreArea = ReportFindGuidHob(Hobs, &gConfigStoreAreaGuid, FLASH_AREA_HOB_LENGTH) != nullptr;
  if (Installed(Services, &gConfigPpiGuid)) {
    *Why = "the configuration PPI, the last thing the entry installs, is there";
    return TRUE;
  }
  if (Installed(Services, &gFlashMapPpiGuid)) {
    *Why = StoreArea ? "the configuration PPI is missing beside its store's area HOB: installing it failed"
                     : "the flash map PPI is there and no area HOB names a configuration store: the entry returned "
                       "what InstallPpi gave";
    return !StoreArea;
  }
  if (Installed(Services, &gEfiPeiBootInRecoveryModePpiGuid) ||
      ReportFindGuidHob(Hobs, &gFlashMapHobGuid, FLASH_AREA_HOB_LENGTH) != nullptr || StoreArea) {
    *Why = "a table was found but the flash map PPI is missing: the main-volume check or InstallPpi failed";
  } else {
    *Why =
        "nothing the module publishes is there: EFI_NOT_FOUND when no table was found, or the core never "
        "dispatched it, which a real core does not record";
  }
  return FALSE;
}

// The file data the module found, from its file-data HOB: null without one.
VOID PutLocated(CONST REPORT_HOB_LIST *Hobs) {
  CONST EFI_HOB_GUID_TYPE *FileData = ReportFindGuidHob(Hobs, &gFlashMapFileGuid, FLASH_MAP_FILE_DATA_HOB_LENGTH);
  Put("{\"flash_map\": null, \"file_data_base\": ");
  if (FileData == nullptr) {
    Put("null, \"file_data_size\": null");
  } else {
    UINT32 At = (UINT32)(UINTN)(FileData + 1);
    PutQuotedHex(Read64(At), 1);
    Put(", \"file_data_size\": ");
    PutDec(Read32(At + 8));
  }
  Put(", \"stage\": null}");
}

VOID PutFailure(CONST CHAR8 *Message, UINT32 Value) {
  Put("{\"error\": ");
  PutString(Message);
  Put(", \"stage\": \"observer\", \"value\": ");
  PutQuotedHex(Value, 8);
  Put("}\n");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PeimEntry(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
  EFI_PEI_FV_HANDLE BootFv = nullptr;
  EFI_STATUS BootFvStatus = (*Services)->FfsFindNextVolume(Services, 0, &BootFv);

  // The queries first, as `portolan run` makes them: the HOB list reported is the one after them.
  REPORT_QUERIES Q;
  ReportQueriesInit(&Q, Services);
  Q.Hobs = CurrentHobs(Services);
  Q.TakeBuffer = TakePages;
  UINT32 QuerySize = 0;
  UINT32 Queries = FindQueries(Services, &QuerySize);
  if (Queries != 0) {
    REPORT_QUERY_ERROR Error = {};
    if (!ReportQueryCount(Queries, QuerySize, &Q.Capacity, &Error)) {
      PutFailure(Error.Message, Error.Value);
      return EFI_SUCCESS;
    }
    Q.Answers = (REPORT_ANSWER *)TakePages(Services, Q.Capacity * sizeof(REPORT_ANSWER));
    if (Q.Capacity != 0 && Q.Answers == nullptr) {
      PutFailure("no memory for the answers", Q.Capacity);
      return EFI_SUCCESS;
    }
    if (!RunQueries(&Q, Queries, QuerySize, &Error)) {
      PutFailure(Error.Message, Error.Value);
      return EFI_SUCCESS;
    }
  }
  EFI_BOOT_MODE BootMode = 0;
  EFI_STATUS BootModeStatus = (*Services)->GetBootMode(Services, &BootMode);

  REPORT_HOB_LIST Hobs = CurrentHobs(Services);
  CONST CHAR8 *Why = nullptr;
  BOOLEAN StatusKnown = KnownStatus(Services, &Hobs, &Why);
  Put("{\"schema\": ");
  PutDec(kReportSchema);
  Put(", \"status\": ");
  if (StatusKnown) {
    PutStatus(EFI_SUCCESS);
    Put(", \"status_name\": ");
    PutStatusName(EFI_SUCCESS);
  } else {
    Put("null, \"status_name\": null");
  }
  Put(", \"status_why\": ");
  PutString(Why);
  Put(", \"boot_fv\": ");
  if (EFI_ERROR(BootFvStatus)) {
    Put("null");
  } else {
    PutQuotedHex((UINT32)(UINTN)BootFv, 1);
  }
  Put(", \"located\": ");
  PutLocated(&Hobs);
  Put(", \"boot_mode\": {\"before\": null, \"after\": ");
  if (EFI_ERROR(BootModeStatus)) {
    Put("null");
  } else {
    PutDec(BootMode);
  }
  Put("}, \"hobs\": ");
  // Every pool HOB on its own, as `run --all-pool` lists them: under OVMF the
  // line is not what makes the boot slow.
  PutHobs(&Hobs, TRUE);
  Put(", \"ppis\": ");
  PutPpis(Services);
  Put(", \"queries\": ");
  PutQueries(&Q, TRUE);
  Put("}\n");
  return EFI_SUCCESS;
}
