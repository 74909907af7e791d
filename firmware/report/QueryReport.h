// SPDX-License-Identifier: Apache-2.0
// The PPI calls of a query file (formats/BootFormat.h), made as another
// PEIM makes them, and their answers in the shape of `portolan run --json`'s
// "queries". The caller owns every piece of state, so a PEIM that executes in
// place can run them as well as the boot stub.
#pragma once
#include "FlashMapPpi.h"
#include "PiPeiServices.h"
#include "firmware/report/HobReport.h"
#include "formats/BootFormat.h"

struct REPORT_GET_CALL {
  UINT32 SizeIn;
  BOOLEAN DataNull;
  EFI_STATUS Status;
  UINT32 SizeOut;
  CONST UINT8 *Data;  // on EFI_SUCCESS with a buffer: the valid bytes; else null
  UINT32 DataLength;
};

struct REPORT_ANSWER {
  UINT8 Kind;
  BOOLEAN PpiLocated;
  // Area queries.
  UINT8 AreaType;
  EFI_STATUS Status;
  BOOLEAN HasNumEntries;
  UINT32 NumEntries;
  BOOLEAN HasEntry;
  UINT32 HobIndex;
  FLASH_AREA_ENTRY Entry;
  BOOLEAN EntriesOutsideHobs;
  // Get queries.
  CHAR16 Name[BOOT_QUERY_MAX_NAME];
  UINT32 NameLength;
  BOOLEAN HasSizeIn;
  UINT32 SizeIn;
  BOOLEAN HasSizeQuery;
  REPORT_GET_CALL SizeQuery;
  REPORT_GET_CALL Final;
};

struct REPORT_QUERIES {
  CONST EFI_PEI_SERVICES **Services;
  // Where hob_index looks for the HOB an area answer points into.
  REPORT_HOB_LIST Hobs;
  // A value buffer of Size bytes that stays valid for the report; null when
  // there is no memory for it.
  UINT8 *(*TakeBuffer)(CONST EFI_PEI_SERVICES **Services, UINT32 Size);
  // Where a fault would land (a PPI service's name, null after the call); may be null.
  VOID (*SetStage)(CONST CHAR8 *Stage);
  REPORT_ANSWER *Answers;
  UINT32 Capacity;
  UINT32 Count;
  CHAR16 Name[BOOT_QUERY_MAX_NAME + 1];  // the current get query's name, terminated
};

// A malformed query file or a call that could not be made: what and which.
struct REPORT_QUERY_ERROR {
  CONST CHAR8 *Message;
  UINT32 Value;
};

// Q with no answers, no buffers and no hooks, for calls through Services.
VOID ReportQueriesInit(REPORT_QUERIES *Q, CONST EFI_PEI_SERVICES **Services);

// The number of queries the query file's body at Queries (Size bytes) holds,
// or an error when it holds no PQRY header.
BOOLEAN ReportQueryCount(UINT32 Queries, UINT32 Size, UINT32 *Count, REPORT_QUERY_ERROR *Error);

// Makes the queries of the body at Queries, appending one answer each to
// Q->Answers. FALSE with Error set when the file is malformed, holds more
// queries than Q->Capacity, or a value buffer cannot be had; the answers made
// before stay.
BOOLEAN RunQueries(REPORT_QUERIES *Q, UINT32 Queries, UINT32 Size, REPORT_QUERY_ERROR *Error);

// The answers as a JSON array; hob_index as PutHobs(&Q->Hobs, EveryPoolRecord) lists the HOBs.
VOID PutQueries(CONST REPORT_QUERIES *Q, BOOLEAN EveryPoolRecord);
