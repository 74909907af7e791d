// SPDX-License-Identifier: Apache-2.0
// The stub's side of the report: its Foundation's HOB list, PPI database and
// call log, and the query answers kept in the stub's RAM. The JSON pieces and
// the queries themselves are the shared ones of firmware/report.
#include "firmware/boot/Boot.h"
#include "firmware/report/QueryReport.h"

namespace {

// Ties the shared query code to the Foundation, a fixed array of answers and an arena for value
// buffers, then prints the outcome as JSON. BootRunQueries has to come before BootPutQueries,
// since both work on gQueries. The HOB, PPI and call printers read the Foundation's state
// directly.
constexpr UINT32 kMaxQueries = 256;

REPORT_ANSWER gAnswers[kMaxQueries];
REPORT_QUERIES gQueries;
UINT32 gArenaUsed;

UINT8 *ArenaTake(CONST EFI_PEI_SERVICES **, UINT32 Size) {
  // Comparing with the space left avoids a sum that could wrap for a huge Size.
  if (Size > BOOT_VALUE_ARENA_SIZE - gArenaUsed) {
    BootFail("queries", "value buffers exceed the stub's arena", Size);
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)(BOOT_VALUE_ARENA + gArenaUsed);
  // Rounded up to 16, so 20 bytes use 32 and the next buffer's offset stays a multiple of 16.
  // Nothing is given back.
  gArenaUsed += (Size + 15) & ~15U;
  return Buffer;
}

REPORT_HOB_LIST HeapHobs(VOID) {
  REPORT_HOB_LIST List;
  List.First = (CONST UINT8 *)FoundationHobList();
  List.End = (CONST UINT8 *)(UINTN)(BOOT_HEAP_BASE + BOOT_HEAP_SIZE);
  return List;
}

}  // namespace

VOID BootRunQueries(UINT32 Queries, UINT32 Size) {
  ReportQueriesInit(&gQueries, FoundationServices());
  gQueries.Hobs = HeapHobs();
  gQueries.TakeBuffer = ArenaTake;
  gQueries.SetStage = BootSetStage;
  gQueries.Answers = gAnswers;
  gQueries.Capacity = kMaxQueries;
  // The setup above comes first so that BootPutQueries has an initialised structure even without
  // queries.
  if (Queries == 0) {
    return;
  }
  REPORT_QUERY_ERROR Error = {};
  if (!RunQueries(&gQueries, Queries, Size, &Error)) {
    BootFail("queries", Error.Message, Error.Value);
  }
}

VOID BootPutQueries(BOOLEAN EveryPoolRecord) { PutQueries(&gQueries, EveryPoolRecord); }

VOID BootPutHobs(BOOLEAN EveryPoolRecord) {
  REPORT_HOB_LIST List = HeapHobs();
  PutHobs(&List, EveryPoolRecord);
}

VOID PutPpis(VOID) {
  Put("[");
  for (UINT32 I = 0; I < FoundationPpiCount(); ++I) {
    CONST BOOT_PPI *Ppi = FoundationPpi(I);
    if (I != 0) {
      Put(", ");
    }
    Put("{\"guid\": ");
    PutGuidString(&Ppi->Guid);
    Put(", \"flags\": ");
    PutQuotedHex(Ppi->Flags, 8);
    Put(", \"ppi_null\": ");
    Put(Ppi->Ppi == nullptr ? "true" : "false");
    Put("}");
  }
  Put("]");
}

VOID PutCalls(BOOLEAN EveryPoolRecord) {
  Put("[");
  for (UINT32 I = 0; I < FoundationCallCount(); ++I) {
    CONST BOOT_CALL *Call = FoundationCall(I);
    if (I != 0) {
      Put(", ");
    }
    Put("{\"service\": ");
    PutString(BootServiceName(Call->Service));
    Put(", \"status\": ");
    PutStatus(Call->Status);
    // Three successful allocations of 8, 8 and 16 bytes in a row become one entry with count 3 and
    // bytes 32.
    if (!EveryPoolRecord && Call->Service == ServiceAllocatePool) {
      // The run of AllocatePool calls that returned this status, as one entry.
      UINT32 Count = 0;
      UINT64 Bytes = 0;
      for (; I + Count < FoundationCallCount() && FoundationCall(I + Count)->Service == ServiceAllocatePool &&
             FoundationCall(I + Count)->Status == Call->Status;
           ++Count) {
        Bytes += FoundationCall(I + Count)->Size;
      }
      Put(", \"count\": ");
      PutDec(Count);
      Put(", \"bytes\": ");
      PutDec64(Bytes);
      I += Count - 1;
    }
    Put("}");
  }
  if (FoundationCallsTruncated()) {
    Put(FoundationCallCount() != 0 ? ", " : "");
    Put("{\"service\": \"(log full)\", \"status\": null}");
  }
  Put("]");
}
