// The report's lists, and the PPI calls another PEIM makes after the entry.
#include "Boot.h"
#include "ConfigPpi.h"
#include "FlashMapPpi.h"
#include "PiNames.h"

namespace {

// Out-values a call leaves alone keep these, and are reported as null.
constexpr UINT32 kUnwritten = 0xA5A5A5A5U;

constexpr UINT32 kMaxQueries = 256;

struct GET_CALL {
  UINT32 SizeIn;
  BOOLEAN DataNull;
  EFI_STATUS Status;
  UINT32 SizeOut;
  CONST UINT8 *Data;  // on EFI_SUCCESS with a buffer: the valid bytes; else null
  UINT32 DataLength;
};

struct ANSWER {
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
  GET_CALL SizeQuery;
  GET_CALL Final;
};

ANSWER gAnswers[kMaxQueries];
UINT32 gAnswerCount;
UINT32 gArenaUsed;
CHAR16 gName[BOOT_QUERY_MAX_NAME + 1];

UINT8 *ArenaTake(UINT32 Size) {
  if (Size > BOOT_VALUE_ARENA_SIZE - gArenaUsed) {
    BootFail("queries", "value buffers exceed the stub's arena", Size);
  }
  UINT8 *Buffer = (UINT8 *)(UINTN)(BOOT_VALUE_ARENA + gArenaUsed);
  gArenaUsed += (Size + 15) & ~15U;
  return Buffer;
}

// Whether a HOB at Hob lies wholly in the heap: a module that scribbles over
// a HobLength must not send the report's walks through the rest of RAM.
BOOLEAN HobInHeap(CONST UINT8 *Hob) {
  CONST UINT8 *Heap = (CONST UINT8 *)(UINTN)BOOT_HEAP_BASE;
  CONST UINT8 *End = Heap + BOOT_HEAP_SIZE;
  if (Hob < Heap || End - Hob < (INTN)sizeof(EFI_HOB_GENERIC_HEADER)) {
    return FALSE;
  }
  UINT16 Length = ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
  return Length >= sizeof(EFI_HOB_GENERIC_HEADER) && Length <= End - Hob;
}

// The HOB list's HOBs in order, the PHIT first and the end HOB last; null past the end.
CONST EFI_HOB_GENERIC_HEADER *HobAt(UINT32 Index) {
  CONST UINT8 *Hob = (CONST UINT8 *)FoundationHobList();
  for (UINT32 I = 0;; ++I) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (!HobInHeap(Hob)) {
      return nullptr;
    }
    if (I == Index) {
      return Header;
    }
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    Hob += Header->HobLength;
  }
}

VOID AreaQuery(ANSWER *A, UINT8 AreaType) {
  A->AreaType = AreaType;
  FLASH_MAP_PPI *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  CONST EFI_PEI_SERVICES **Services = FoundationServices();
  A->Status = (*Services)->LocatePpi(Services, &gFlashMapPpiGuid, 0, &Descriptor, (VOID **)&Ppi);
  if (A->Status != EFI_SUCCESS || Ppi == nullptr) {
    return;
  }
  A->PpiLocated = TRUE;
  FLASH_AREA_ENTRY Marker = {};
  UINT32 NumEntries = kUnwritten;
  FLASH_AREA_ENTRY *Entries = &Marker;
  BootSetStage("FindAreaEntries");
  A->Status = Ppi->FindAreaEntries(Services, Ppi, AreaType, nullptr, &NumEntries, &Entries);
  BootSetStage(nullptr);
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
    CONST EFI_HOB_GENERIC_HEADER *Hob = HobAt(I);
    if (Hob == nullptr) {
      break;
    }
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

GET_CALL CallGet(CONFIG_PPI *Ppi, UINT32 SizeIn, BOOLEAN DataNull) {
  GET_CALL C = {};
  C.SizeIn = SizeIn;
  C.DataNull = DataNull;
  // One byte at least, so a zero-size buffer is still a real, non-null one.
  UINT8 *Buffer = DataNull ? nullptr : ArenaTake(SizeIn == 0 ? 1 : SizeIn);
  UINT32 Size = SizeIn;
  BootSetStage("GetConfigValue");
  C.Status = Ppi->GetConfigValue(FoundationServices(), Ppi, gName, &Size, Buffer);
  BootSetStage(nullptr);
  C.SizeOut = Size;
  if (C.Status == EFI_SUCCESS && Buffer != nullptr) {
    C.Data = Buffer;
    C.DataLength = Size < SizeIn ? Size : SizeIn;
  }
  return C;
}

VOID GetQuery(ANSWER *A, UINT8 Flags, UINT32 SizeIn) {
  A->HasSizeIn = (Flags & BOOT_QUERY_SIZE_GIVEN) != 0;
  A->SizeIn = SizeIn;
  BOOLEAN DataNull = A->HasSizeIn && (Flags & BOOT_QUERY_DATA_NULL) != 0;
  CONFIG_PPI *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  CONST EFI_PEI_SERVICES **Services = FoundationServices();
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &gConfigPpiGuid, 0, &Descriptor, (VOID **)&Ppi);
  if (Status != EFI_SUCCESS || Ppi == nullptr) {
    A->Final.Status = Status;
    A->Final.SizeIn = A->HasSizeIn ? SizeIn : 0;
    A->Final.DataNull = DataNull;
    A->Final.SizeOut = A->Final.SizeIn;
    return;
  }
  A->PpiLocated = TRUE;
  if (A->HasSizeIn) {
    A->Final = CallGet(Ppi, SizeIn, DataNull);
    return;
  }
  // The usual pair: ask for the size, then read with the size returned.
  A->HasSizeQuery = TRUE;
  A->SizeQuery = CallGet(Ppi, 0, TRUE);
  A->Final = A->SizeQuery;
  if (A->SizeQuery.Status == EFI_BUFFER_TOO_SMALL) {
    A->Final = CallGet(Ppi, A->SizeQuery.SizeOut, FALSE);
  }
}

VOID PutAnswer(CONST ANSWER *A) {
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
      PutDec(A->HobIndex);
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

}  // namespace

VOID PutStatusName(EFI_STATUS Status) {
  for (CONST EFI_STATUS_NAME &Known : gEfiStatusNames) {
    if (Known.Status == Status) {
      PutString(Known.Name);
      return;
    }
  }
  PutStatus(Status);
}

VOID PutStatus(EFI_STATUS Status) { PutQuotedHex((UINT32)Status, 8); }

VOID RunQueries(UINT32 Queries, UINT32 Size) {
  if (Queries == 0) {
    return;
  }
  if (Size < sizeof(BOOT_QUERY_HEADER) || Read32(Queries) != BOOT_QUERY_SIGNATURE) {
    BootFail("queries", "query file holds no PQRY header", Queries);
  }
  UINT32 Count = Read16(Queries + OFFSET_OF(BOOT_QUERY_HEADER, Count));
  if (Count > kMaxQueries) {
    BootFail("queries", "more queries than the stub keeps answers for", Count);
  }
  UINT32 Offset = sizeof(BOOT_QUERY_HEADER);
  for (UINT32 I = 0; I < Count; ++I) {
    if (Size - Offset < sizeof(BOOT_QUERY_RECORD)) {
      BootFail("queries", "query record runs past the query file", I);
    }
    UINT32 Record = Queries + Offset;
    UINT8 Kind = Read8(Record + OFFSET_OF(BOOT_QUERY_RECORD, Kind));
    UINT8 Flags = Read8(Record + OFFSET_OF(BOOT_QUERY_RECORD, Flags));
    UINT32 NameLength = Read16(Record + OFFSET_OF(BOOT_QUERY_RECORD, NameLength));
    UINT32 Value = Read32(Record + OFFSET_OF(BOOT_QUERY_RECORD, Value));
    Offset += sizeof(BOOT_QUERY_RECORD);
    if (NameLength > BOOT_QUERY_MAX_NAME || (Size - Offset) / 2 < NameLength) {
      BootFail("queries", "query name too long or past the query file", I);
    }
    ANSWER *A = &gAnswers[gAnswerCount++];
    A->Kind = Kind;
    A->NameLength = NameLength;
    for (UINT32 C = 0; C < NameLength; ++C) {
      A->Name[C] = gName[C] = Read16(Queries + Offset + 2 * C);
    }
    gName[NameLength] = 0;
    Offset += 2 * NameLength;
    if (Kind == BOOT_QUERY_AREA) {
      AreaQuery(A, (UINT8)Value);
    } else if (Kind == BOOT_QUERY_GET) {
      GetQuery(A, Flags, Value);
    } else {
      BootFail("queries", "unknown query kind", Kind);
    }
  }
}

VOID PutQueries(VOID) {
  Put("[");
  for (UINT32 I = 0; I < gAnswerCount; ++I) {
    if (I != 0) {
      Put(", ");
    }
    PutAnswer(&gAnswers[I]);
  }
  Put("]");
}

VOID PutHobs(VOID) {
  Put("[");
  CONST UINT8 *Hob = (CONST UINT8 *)FoundationHobList();
  for (UINT32 Index = 0; HobInHeap(Hob); ++Index) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Index != 0) {
      Put(", ");
    }
    Put("{\"type\": ");
    PutDec(Header->HobType);
    Put(", \"length\": ");
    PutDec(Header->HobLength);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)Hob;
      Put(", \"name\": ");
      PutGuidString(&GuidHob->Name);
      Put(", \"payload\": ");
      PutHexBytes(GuidHob + 1, Header->HobLength - sizeof(EFI_HOB_GUID_TYPE));
    }
    Put("}");
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    Hob += Header->HobLength;
  }
  Put("]");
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

VOID PutCalls(VOID) {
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
    Put("}");
  }
  if (FoundationCallsTruncated()) {
    Put(FoundationCallCount() != 0 ? ", " : "");
    Put("{\"service\": \"(log full)\", \"status\": null}");
  }
  Put("]");
}
