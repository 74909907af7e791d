// The stub's sequence: find the boot volume, set up the Foundation, dispatch
// Portolan's PEIM in place, make the calls another PEIM would make through its
// PPIs, and report everything on COM1 as one line of JSON.
#include "Boot.h"
#include "PiFirmwareVolume.h"
#ifdef PORTOLAN_BOOT_LOCATE
#include "startup/Startup.h"
#endif

namespace {

VOID PutStatus(EFI_STATUS Status) { PutQuotedHex((UINT32)Status, 8); }

VOID PutLocated(CONST BOOT_LOCATED *Located) {
  if (!Located->Ran) {
    Put("null");
    return;
  }
  Put("{\"flash_map\": ");
  if (Located->FlashMap == 0) {
    Put("null");
  } else {
    PutQuotedHex(Located->FlashMap, 8);
  }
  Put(", \"file_data_base\": ");
  PutQuotedHex(Located->FileDataBase, 8);
  Put(", \"file_data_size\": ");
  PutDec(Located->FileDataSize);
  Put("}");
}

// The module's own search, run once more on the same flash so the report says
// where the table was found. Its service calls stay out of the log.
BOOT_LOCATED Locate(VOID) {
  BOOT_LOCATED Located = {};
#ifdef PORTOLAN_BOOT_LOCATE
  FoundationLogCalls(FALSE);
  UINT32 FlashMap = 0;
  Located.Ran = TRUE;
  if (!EFI_ERROR(LocateFlashMap(&Located.FileDataBase, &Located.FileDataSize, &FlashMap))) {
    Located.FlashMap = FlashMap;
  }
  FoundationLogCalls(TRUE);
#endif
  return Located;
}

}  // namespace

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

  BOOT_RESULT Result = {};
  Result.BootFv = BootFv;
  Result.BootModeBefore = FoundationBootMode();
  BootSetStage("PeimEntry");
  Result.Status = Entry((EFI_PEI_FILE_HANDLE)(UINTN)PeimFile, FoundationServices());
  BootSetStage("stub");
  Result.BootModeAfter = FoundationBootMode();
  Result.Located = Locate();

  Put("{\"status\": ");
  PutStatus(Result.Status);
  Put(", \"status_name\": ");
  PutStatusName(Result.Status);
  Put(", \"boot_fv\": ");
  PutQuotedHex(Result.BootFv, 8);
  Put(", \"located\": ");
  PutLocated(&Result.Located);
  Put(", \"boot_mode\": {\"before\": ");
  PutDec(Result.BootModeBefore);
  Put(", \"after\": ");
  PutDec(Result.BootModeAfter);
  Put("}, \"queries\": ");
  RunQueries(Queries, QuerySize);
  // After the queries, so the pool they took shows as it does on the host.
  Put(", \"hobs\": ");
  PutHobs();
  Put(", \"ppis\": ");
  PutPpis();
  Put(", \"calls\": ");
  PutCalls();
  Put("}\n");
  BootExit(EFI_ERROR(Result.Status) ? BOOT_EXIT_ENTRY_ERROR : BOOT_EXIT_ENTRY_SUCCESS);
}
