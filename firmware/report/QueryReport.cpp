// SPDX-License-Identifier: Apache-2.0
// The query file's PPI calls and the report of their answers.
#include "firmware/report/QueryReport.h"
#include "ConfigPpi.h"
#include "firmware/report/ByteReads.h"
#include "firmware/report/ReportOut.h"

namespace {

// Out-values a call leaves alone keep these, and are reported as null.
constexpr UINT32 kUnwritten = 0xA5A5A5A5U;

// A loop rather than `= {}`: a large aggregate's clear becomes a memset call,
// and a PEIM has no library to provide it.
VOID Clear(VOID *Buffer, UINTN Length) {
  UINT8 *B = (UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; ++I) {
    B[I] = 0;
  }
}

// The hook is optional. It gets the name of the PPI call about to be made, and null once that call
// is back.
VOID SetStage(CONST REPORT_QUERIES *Q, CONST CHAR8 *Stage) {
  if (Q->SetStage != nullptr) {
    Q->SetStage(Stage);
  }
}

VOID AreaQuery(CONST REPORT_QUERIES *Q, REPORT_ANSWER *A, UINT8 AreaType) {
  A->AreaType = AreaType;
  FLASH_MAP_PPI *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  CONST EFI_PEI_SERVICES **Services = Q->Services;
  // Without a usable PPI the answer keeps the status LocatePpi gave, and PpiLocated stays FALSE.
  A->Status = (*Services)->LocatePpi(Services, &gFlashMapPpiGuid, 0, &Descriptor, (VOID **)&Ppi);
  if (A->Status != EFI_SUCCESS || Ppi == nullptr) {
    return;
  }
  A->PpiLocated = TRUE;
  // The address of Marker shows whether the call wrote Entries: a pointer that still equals it was
  // left alone. A null written by the call therefore counts as an answer, one that lies outside
  // the HOBs.
  FLASH_AREA_ENTRY Marker = {};
  UINT32 NumEntries = kUnwritten;
  FLASH_AREA_ENTRY *Entries = &Marker;
  SetStage(Q, "FindAreaEntries");
  A->Status = Ppi->FindAreaEntries(Services, Ppi, AreaType, nullptr, &NumEntries, &Entries);
  SetStage(Q, nullptr);
  if (NumEntries != kUnwritten) {
    A->HasNumEntries = TRUE;
    A->NumEntries = NumEntries;
  }
  if (Entries == &Marker) {
    return;
  }
  // The entry must lie wholly in the payload of one HOB, as a record in the HOB list does.
  A->EntriesOutsideHobs = TRUE;
  UINTN At = (UINTN)Entries;
  for (UINT32 I = 0;; ++I) {
    CONST EFI_HOB_GENERIC_HEADER *Hob = ReportHobAt(&Q->Hobs, I);
    if (Hob == nullptr) {
      break;
    }
    // Only the bytes after the generic header and GUID count as payload. A HOB shorter than that
    // gives a To below From and cannot match. The entry is copied only once a HOB is found to hold
    // it.
    UINTN From = (UINTN)Hob + sizeof(EFI_HOB_GUID_TYPE);
    UINTN To = (UINTN)Hob + Hob->HobLength;
    if (At >= From && At + sizeof(FLASH_AREA_ENTRY) <= To) {
      A->HasEntry = TRUE;
      A->HobIndex = I;
      A->Entry = *Entries;
      A->EntriesOutsideHobs = FALSE;
      break;
    }
  }
}

// FALSE means only that no buffer could be had. An error from the PPI is an answer: it goes into
// C->Status and the result is still TRUE.
BOOLEAN CallGet(REPORT_QUERIES *Q, CONFIG_PPI *Ppi, UINT32 SizeIn, BOOLEAN DataNull, REPORT_GET_CALL *C) {
  *C = {};
  C->SizeIn = SizeIn;
  C->DataNull = DataNull;
  UINT8 *Buffer = nullptr;
  if (!DataNull) {
    // One byte at least, so a zero-size buffer is still a real, non-null one.
    Buffer = Q->TakeBuffer(Q->Services, SizeIn == 0 ? 1 : SizeIn);
    if (Buffer == nullptr) {
      return FALSE;
    }
  }
  UINT32 Size = SizeIn;
  SetStage(Q, "GetConfigValue");
  C->Status = Ppi->GetConfigValue(Q->Services, Ppi, Q->Name, &Size, Buffer);
  SetStage(Q, nullptr);
  C->SizeOut = Size;
  if (C->Status == EFI_SUCCESS && Buffer != nullptr) {
    C->Data = Buffer;
    // SizeOut keeps what the call said, but the data is cut to the buffer offered: with SizeIn 4
    // and a returned Size of 16, four bytes are reported.
    C->DataLength = Size < SizeIn ? Size : SizeIn;
  }
  return TRUE;
}

// A query with a size makes one call with exactly that size; one without makes a size query and,
// if told the buffer is too small, a read.
BOOLEAN GetQuery(REPORT_QUERIES *Q, REPORT_ANSWER *A, UINT8 Flags, UINT32 SizeIn) {
  A->HasSizeIn = (Flags & BOOT_QUERY_SIZE_GIVEN) != 0;
  A->SizeIn = SizeIn;
  // The null-data flag counts only beside a given size; the pair below chooses its own buffers.
  BOOLEAN DataNull = A->HasSizeIn && (Flags & BOOT_QUERY_DATA_NULL) != 0;
  CONFIG_PPI *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  CONST EFI_PEI_SERVICES **Services = Q->Services;
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &gConfigPpiGuid, 0, &Descriptor, (VOID **)&Ppi);
  // No call is made here, so SizeOut repeats SizeIn. The missing PPI is itself the answer, hence
  // TRUE.
  if (Status != EFI_SUCCESS || Ppi == nullptr) {
    A->Final.Status = Status;
    A->Final.SizeIn = A->HasSizeIn ? SizeIn : 0;
    A->Final.DataNull = DataNull;
    A->Final.SizeOut = A->Final.SizeIn;
    return TRUE;
  }
  A->PpiLocated = TRUE;
  if (A->HasSizeIn) {
    return CallGet(Q, Ppi, SizeIn, DataNull, &A->Final);
  }
  // The usual pair: ask for the size, then read with the size returned.
  A->HasSizeQuery = TRUE;
  if (!CallGet(Q, Ppi, 0, TRUE, &A->SizeQuery)) {
    return FALSE;
  }
  // Any status but EFI_BUFFER_TOO_SMALL is final, and the size query then stands as the answer.
  // For a 12-byte value the first call gives that status with SizeOut 12, and the second offers 12
  // bytes.
  A->Final = A->SizeQuery;
  if (A->SizeQuery.Status == EFI_BUFFER_TOO_SMALL) {
    return CallGet(Q, Ppi, A->SizeQuery.SizeOut, FALSE, &A->Final);
  }
  return TRUE;
}

VOID PutAnswer(CONST REPORT_QUERIES *Q, CONST REPORT_ANSWER *A, BOOLEAN EveryPoolRecord) {
  if (A->Kind == BOOT_QUERY_AREA) {
    Put("{\"area\": ");
    PutDec(A->AreaType);
    Put(", \"ppi_located\": ");
    Put(A->PpiLocated ? "true" : "false");
    Put(", \"status\": ");
    PutStatus(A->Status);
    Put(", \"num_entries\": ");
    if (A->HasNumEntries) {
      PutDec(A->NumEntries);
    } else {
      Put("null");
    }
    Put(", \"hob_index\": ");
    if (A->HasEntry) {
      // HobIndex counts single HOBs, while the reader counts entries of the printed array, where a
      // pool run may be one entry.
      PutDec(ReportListedIndex(&Q->Hobs, A->HobIndex, EveryPoolRecord));
      Put(", \"entry\": {\"attributes\": ");
      PutDec(A->Entry.Attributes);
      Put(", \"base\": ");
      PutQuotedHex(A->Entry.Base, 1);
      Put(", \"length\": ");
      PutQuotedHex(A->Entry.Length, 1);
      Put(", \"file_system_guid\": ");
      PutGuidString(&A->Entry.FileSystemGuid);
      Put("}");
    } else {
      Put("null, \"entry\": null");
    }
    if (A->EntriesOutsideHobs) {
      Put(", \"entries_outside_hobs\": true");
    }
    Put("}");
    return;
  }
  Put("{\"get\": ");
  PutString16(A->Name, A->NameLength);
  Put(", \"ppi_located\": ");
  Put(A->PpiLocated ? "true" : "false");
  Put(", \"size_in\": ");
  if (A->HasSizeIn) {
    PutDec(A->SizeIn);
  } else {
    Put("null");
  }
  Put(", \"data_null\": ");
  Put(A->Final.DataNull ? "true" : "false");
  Put(", \"status\": ");
  PutStatus(A->Final.Status);
  Put(", \"size_out\": ");
  PutDec(A->Final.SizeOut);
  Put(", \"data\": ");
  // Data is null unless the read succeeded into a real buffer, so a value of zero length is still
  // told apart from no value.
  if (A->Final.Data != nullptr) {
    PutHexBytes(A->Final.Data, A->Final.DataLength);
  } else {
    Put("null");
  }
  if (A->HasSizeQuery) {
    Put(", \"size_query\": {\"status\": ");
    PutStatus(A->SizeQuery.Status);
    Put(", \"size_out\": ");
    PutDec(A->SizeQuery.SizeOut);
    Put("}");
  }
  Put("}");
}

BOOLEAN Failed(REPORT_QUERY_ERROR *Error, CONST CHAR8 *Message, UINT32 Value) {
  Error->Message = Message;
  Error->Value = Value;
  return FALSE;
}

}  // namespace

// This wipes the whole structure, so the caller sets Hobs, TakeBuffer, Capacity and Answers after
// it.
VOID ReportQueriesInit(REPORT_QUERIES *Q, CONST EFI_PEI_SERVICES **Services) {
  Clear(Q, sizeof(*Q));
  Q->Services = Services;
}

// Checks the header alone, so that a caller can make room for Count answers before RunQueries. The
// size is tested before the signature is read.
BOOLEAN ReportQueryCount(UINT32 Queries, UINT32 Size, UINT32 *Count, REPORT_QUERY_ERROR *Error) {
  if (Size < sizeof(BOOT_QUERY_HEADER) || Read32(Queries) != BOOT_QUERY_SIGNATURE) {
    return Failed(Error, "query file holds no PQRY header", Queries);
  }
  *Count = Read16(Queries + OFFSET_OF(BOOT_QUERY_HEADER, Count));
  return TRUE;
}

// Each record is checked and its call made before the next is looked at. On a failure the calls
// before it have already happened, and their answers stay counted in Q.
BOOLEAN RunQueries(REPORT_QUERIES *Q, UINT32 Queries, UINT32 Size, REPORT_QUERY_ERROR *Error) {
  UINT32 Count = 0;
  if (!ReportQueryCount(Queries, Size, &Count, Error)) {
    return FALSE;
  }
  // Answers are appended, so what matters is the room left. Subtracting avoids the overflow a sum
  // could have, as long as Count does not exceed Capacity.
  if (Count > Q->Capacity - Q->Count) {
    return Failed(Error, "more queries than the report keeps answers for", Count);
  }
  UINT32 Offset = sizeof(BOOT_QUERY_HEADER);
  for (UINT32 I = 0; I < Count; ++I) {
    // Offset never passes Size, because each advance is checked first, so this difference cannot
    // wrap.
    if (Size - Offset < sizeof(BOOT_QUERY_RECORD)) {
      return Failed(Error, "query record runs past the query file", I);
    }
    UINT32 Record = Queries + Offset;
    UINT8 Kind = Read8(Record + OFFSET_OF(BOOT_QUERY_RECORD, Kind));
    UINT8 Flags = Read8(Record + OFFSET_OF(BOOT_QUERY_RECORD, Flags));
    UINT32 NameLength = Read16(Record + OFFSET_OF(BOOT_QUERY_RECORD, NameLength));
    UINT32 Value = Read32(Record + OFFSET_OF(BOOT_QUERY_RECORD, Value));
    Offset += sizeof(BOOT_QUERY_RECORD);
    // NameLength counts 16-bit characters. With 5 bytes left, 5 / 2 is 2, so a name of 3 is
    // refused.
    if (NameLength > BOOT_QUERY_MAX_NAME || (Size - Offset) / 2 < NameLength) {
      return Failed(Error, "query name too long or past the query file", I);
    }
    if (Kind != BOOT_QUERY_AREA && Kind != BOOT_QUERY_GET) {
      return Failed(Error, "unknown query kind", Kind);
    }
    REPORT_ANSWER *A = &Q->Answers[Q->Count++];
    Clear(A, sizeof(*A));
    A->Kind = Kind;
    A->NameLength = NameLength;
    for (UINT32 C = 0; C < NameLength; ++C) {
      // The answer keeps its own copy for the report, while Q->Name is passed to GetConfigValue
      // and overwritten by the next query.
      A->Name[C] = Q->Name[C] = Read16(Queries + Offset + 2 * C);
    }
    // Q->Name needs room for BOOT_QUERY_MAX_NAME characters and this terminator; the copy in the
    // answer goes by NameLength instead.
    Q->Name[NameLength] = 0;
    Offset += 2 * NameLength;
    if (Kind == BOOT_QUERY_AREA) {
      // An area query uses only the low byte of Value, so 0x102 asks for type 2; a get query takes
      // all 32 bits as its size.
      AreaQuery(Q, A, (UINT8)Value);
    } else if (!GetQuery(Q, A, Flags, Value)) {
      return Failed(Error, "no memory for a value buffer", I);
    }
  }
  return TRUE;
}

// EveryPoolRecord must be the value given to PutHobs, or the hob_index fields point at the wrong
// entries of its array.
VOID PutQueries(CONST REPORT_QUERIES *Q, BOOLEAN EveryPoolRecord) {
  Put("[");
  for (UINT32 I = 0; I < Q->Count; ++I) {
    if (I != 0) {
      Put(", ");
    }
    PutAnswer(Q, &Q->Answers[I], EveryPoolRecord);
  }
  Put("]");
}
