// SPDX-License-Identifier: Apache-2.0
// The boot stub's pieces: a minimal SEC and PEI Foundation for QEMU's pc
// machine, enough to dispatch Portolan's PEIM in place and report on it.
#pragma once
#include "PiNames.h"
#include "PiPeiServices.h"
#include "firmware/report/ByteReads.h"
#include "firmware/report/ReportOut.h"
#include "formats/BootFormat.h"

// ---- Port I/O and the end of the run ---------------------------------------
inline VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }
inline VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port)); }
inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// Ends QEMU through isa-debug-exit; halts if the device is missing.
[[noreturn]] VOID BootExit(UINT8 Code);

// ---- What the host asks of the run: QEMU's firmware configuration device ---
// Whether `portolan boot` handed QEMU a -fw_cfg file of this name (FALSE
// without the device).
BOOLEAN FwCfgHasFile(CONST CHAR8 *Name);

// ---- Serial report (COM1): PutChar and the JSON pieces of ReportOut.h -------
VOID SerialInit(VOID);
// Says what went wrong, as the whole report, and ends the run.
[[noreturn]] VOID BootFail(CONST CHAR8 *Stage, CONST CHAR8 *Message, UINT32 Value);

// ---- The PEI Foundation ----------------------------------------------------
// Slots of the services table, in table order (the names the report uses).
#define BOOT_SERVICE_ENUMERATOR(Slot) Service##Slot,
enum BOOT_SERVICE : UINT8 { PEI_SERVICE_SLOTS(BOOT_SERVICE_ENUMERATOR) ServiceCount };
#undef BOOT_SERVICE_ENUMERATOR
CONST CHAR8 *BootServiceName(UINT32 Service);

struct BOOT_CALL {
  UINT8 Service;
  UINT32 Status;
  UINT32 Size;  // AllocatePool: the size asked for; else 0
};

struct BOOT_PPI {
  CONST EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  UINT32 Flags;
  EFI_GUID Guid;
  VOID *Ppi;
};

#define BOOT_MAX_PPIS 256
#define BOOT_MAX_PPI_LIST 64  // descriptors in one InstallPpi list before it counts as unterminated
#define BOOT_MAX_CALLS 4096

// Builds the HOB list (PHIT and end HOB) in the heap, the PPI database and the
// descriptor table with the services pointer below its base, and loads IDTR.
VOID FoundationInit(UINT32 BootFv, EFI_BOOT_MODE BootMode);
CONST EFI_PEI_SERVICES **FoundationServices(VOID);
EFI_HOB_HANDOFF_INFO_TABLE *FoundationHobList(VOID);
EFI_BOOT_MODE FoundationBootMode(VOID);
UINT32 FoundationPpiCount(VOID);
CONST BOOT_PPI *FoundationPpi(UINT32 Index);
UINT32 FoundationCallCount(VOID);
CONST BOOT_CALL *FoundationCall(UINT32 Index);
BOOLEAN FoundationCallsTruncated(VOID);
// Calls made while logging is off stay out of the log (the stub's own look-ups).
VOID FoundationLogCalls(BOOLEAN On);

// ---- Firmware volume and PE32 ----------------------------------------------
// The volume whose range ends at 4 GiB, found by stepping down from the top in
// 4 KiB steps; 0 when there is none.
UINT32 FindBootVolume(VOID);
// The first data-valid file in the volume with Type (any type when Type is 0)
// and, when Name is not null, that name. 0 when there is none.
UINT32 FindFile(UINT32 Volume, UINT8 Type, CONST EFI_GUID *Name);
// The data address and size of the file's first section of SectionType; 0 when
// there is none.
UINT32 FindSection(UINT32 File, UINT8 SectionType, UINT32 *DataSize);
// The entry point of the PE32 image at Image, which must lie at a multiple of
// its SectionAlignment and have been linked for that very address (execute in
// place). Fails the run with a message otherwise.
EFI_PEIM_ENTRY_POINT2 Pe32EntryPoint(UINT32 Image, UINT32 Size);

// ---- After the entry: other PEIMs' calls and the report --------------------
// What the module's own search finds, run once more on the same flash.
struct BOOT_LOCATED {
  UINT32 FlashMap;  // 0: none
  UINT64 FileDataBase;
  UINT32 FileDataSize;
  CONST CHAR8 *Stage;  // "fixed_volume", "volume_below_boot", "raw_scan" or "none"
};
BOOT_LOCATED Locate(UINT32 BootFv);

// Runs the queries of the query file (none when Queries is 0) through the
// PPIs as another PEIM would, keeping the answers for BootPutQueries; a
// malformed file fails the run.
VOID BootRunQueries(UINT32 Queries, UINT32 Size);

// The pieces of the report. Unless EveryPoolRecord, memory pool HOBs and
// AllocatePool calls come folded into runs, as `portolan run --json` writes
// them without --all-pool (hob_index counting the folded list).
VOID BootPutQueries(BOOLEAN EveryPoolRecord);
VOID BootPutHobs(BOOLEAN EveryPoolRecord);
VOID PutPpis(VOID);
VOID PutCalls(BOOLEAN EveryPoolRecord);

// Where a processor exception happened, for BootFault's report; null: the stub.
VOID BootSetStage(CONST CHAR8 *Stage);
