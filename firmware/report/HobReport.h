// SPDX-License-Identifier: Apache-2.0
// The HOB list as the reports list it: every HOB in order, the PHIT first, the
// payloads of GUID-extension HOBs in full, memory pool HOBs one by one or
// folded into runs as `portolan run --json` writes them.
#pragma once
#include "PiHob.h"

// Where the list may lie. A HOB whose header or HobLength leaves [First, End)
// ends the walk: a module that scribbles over a HobLength must not send the
// report through the rest of memory.
struct REPORT_HOB_LIST {
  CONST UINT8 *First;
  CONST UINT8 *End;
};

// The HOB at Index (0: the first); null past the end HOB or the range.
CONST EFI_HOB_GENERIC_HEADER *ReportHobAt(CONST REPORT_HOB_LIST *List, UINT32 Index);

// The list as a JSON array of {"type", "length"[, "name", "payload"]}. Unless
// EveryPoolRecord, each run of consecutive memory pool HOBs is one
// {"type": 7, "count", "bytes"}, bytes the sum of their HobLengths.
VOID PutHobs(CONST REPORT_HOB_LIST *List, BOOLEAN EveryPoolRecord);

// The first GUID-extension HOB named Name whose HobLength is at least
// MinLength, walked in range; null when there is none.
CONST EFI_HOB_GUID_TYPE *ReportFindGuidHob(CONST REPORT_HOB_LIST *List, CONST EFI_GUID *Name, UINT16 MinLength);

// Where the HOB at Index stands in the array PutHobs writes: Index itself when
// EveryPoolRecord, else the position of the entry that lists it.
UINT32 ReportListedIndex(CONST REPORT_HOB_LIST *List, UINT32 Index, BOOLEAN EveryPoolRecord);
