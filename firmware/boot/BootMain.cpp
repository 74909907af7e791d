// SPDX-License-Identifier: Apache-2.0
// The stub's sequence: find the boot volume, set up the Foundation, dispatch
// Portolan's PEIM in place, make the calls another PEIM would make through its
// PPIs, and report everything on COM1 as one line of JSON, in the shape of
// `portolan run --json`.
#include "PiFirmwareVolume.h"
#include "firmware/boot/Boot.h"
#include "fv/FvWalk.h"
#include "startup/Startup.h"

namespace {

// The report's contract, docs/schemas/boot.schema.json.
constexpr UINT32 kReportSchema = 1;

// Where `portolan boot --all-pool` asks for every pool HOB and AllocatePool
// call on its own, as `portolan run --json --all-pool` lists them.
CONST CHAR8 kEveryPoolRecordFile[] = "opt/portolan/all-pool";

// Whether the walk of the volume at Volume yields Table, as the search's volume stages see it.
BOOLEAN TableIn(UINT32 Volume, UINT32 Table) {
  if (Read32(Volume + 0x28) != EFI_FVH_SIGNATURE) {
    return FALSE;
  }
  UINT64 Length = Read64(Volume + 0x20);
  UINT64 Base = 0;
  UINT32 Size = 0;
  UINT32 Found = 0;
  return FindFlashMapInFv(Volume, Length, &Base, &Size, &Found) == EFI_SUCCESS && Found == Table;
}

CONST CHAR8 *StageOf(UINT32 Table, UINT32 BootFv) {
  if (TableIn(FIXED_FLASH_MAP_VOLUME, Table)) {
    return "fixed_volume";
  }
  for (UINT64 Candidate = (UINT64)BootFv - VOLUME_SEARCH_STEP;
       BootFv >= VOLUME_SEARCH_STEP && Candidate > FLASH_SEARCH_FLOOR; Candidate -= VOLUME_SEARCH_STEP) {
    if (TableIn((UINT32)Candidate, Table)) {
      return "volume_below_boot";
    }
  }
  return "raw_scan";
}

VOID PutLocated(CONST BOOT_LOCATED *Located) {
  Put("{\"flash_map\": ");
  if (Located->FlashMap == 0) {
    Put("null");
  } else {
    PutQuotedHex(Located->FlashMap, 1);
  }
  Put(", \"file_data_base\": ");
  PutQuotedHex(Located->FileDataBase, 1);
  Put(", \"file_data_size\": ");
  PutDec(Located->FileDataSize);
  Put(", \"stage\": ");
  PutString(Located->Stage);
  Put("}");
}

}  // namespace

// The module's own search, run once more on the same flash so the report says
// where the table was found. Its service calls stay out of the log.
BOOT_LOCATED Locate(UINT32 BootFv) {
  BOOT_LOCATED Located = {};
  Located.Stage = "none";
  FoundationLogCalls(FALSE);
  UINT32 FlashMap = 0;
  if (LocateFlashMap(&Located.FileDataBase, &Located.FileDataSize, &FlashMap) == EFI_SUCCESS) {
    Located.FlashMap = FlashMap;
    Located.Stage = StageOf(FlashMap, BootFv);
  }
  FoundationLogCalls(TRUE);
  return Located;
}

extern "C" [[noreturn]] VOID BootMain(VOID) {
  SerialInit();
  UINT32 BootFv = FindBootVolume();
  if (BootFv == 0) {
    BootFail("stub", "no firmware volume ends at 4 GiB", 0);
  }
  FoundationInit(BootFv, BOOT_WITH_FULL_CONFIGURATION);

  UINT32 PeimFile = FindFile(BootFv, EFI_FV_FILETYPE_PEIM, nullptr);
  if (PeimFile == 0) {
    BootFail("dispatch", "no PEIM file in the boot volume", BootFv);
  }
  UINT32 Pe32Size = 0;
  UINT32 Pe32 = FindSection(PeimFile, EFI_SECTION_PE32, &Pe32Size);
  if (Pe32 == 0) {
    BootFail("dispatch", "PEIM file has no PE32 section", PeimFile);
  }
  EFI_PEIM_ENTRY_POINT2 Entry = Pe32EntryPoint(Pe32, Pe32Size);
  UINT32 QuerySize = 0;
  UINT32 QueryFile = FindFile(BootFv, 0, &gBootQueryFileGuid);
  UINT32 Queries = QueryFile == 0 ? 0 : FindSection(QueryFile, EFI_SECTION_RAW, &QuerySize);
  if (QueryFile != 0 && Queries == 0) {
    BootFail("queries", "query file has no raw section", QueryFile);
  }

  // As the host run does: the search on its own first, then the entry.
  BOOT_LOCATED Located = Locate(BootFv);
  EFI_BOOT_MODE BootModeBefore = FoundationBootMode();
  BootSetStage("PeimEntry");
  EFI_STATUS Status = Entry((EFI_PEI_FILE_HANDLE)(UINTN)PeimFile, FoundationServices());
  BootSetStage(nullptr);
  EFI_BOOT_MODE BootModeAfter = FoundationBootMode();
  BootRunQueries(Queries, QuerySize);
  BOOLEAN EveryPoolRecord = FwCfgHasFile(kEveryPoolRecordFile);

  Put("{\"schema\": ");
  PutDec(kReportSchema);
  Put(", \"status\": ");
  PutStatus(Status);
  Put(", \"status_name\": ");
  PutStatusName(Status);
  Put(", \"boot_fv\": ");
  PutQuotedHex(BootFv, 1);
  // The window the PEIM was built to decode, for comparison with the host's.
  Put(", \"flash_base\": ");
  PutQuotedHex(PORTOLAN_FLASH_BASE, 8);
  Put(", \"located\": ");
  PutLocated(&Located);
  Put(", \"boot_mode\": {\"before\": ");
  PutDec(BootModeBefore);
  Put(", \"after\": ");
  PutDec(BootModeAfter);
  Put("}, \"hobs\": ");
  BootPutHobs(EveryPoolRecord);
  Put(", \"ppis\": ");
  PutPpis();
  Put(", \"calls\": ");
  PutCalls(EveryPoolRecord);
  Put(", \"queries\": ");
  BootPutQueries(EveryPoolRecord);
  Put("}\n");
  BootExit(EFI_ERROR(Status) ? BOOT_EXIT_ENTRY_ERROR : BOOT_EXIT_ENTRY_SUCCESS);
}
