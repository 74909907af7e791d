// The report's lists, and the PPI calls another PEIM makes after the entry.
#include "Boot.h"
#include "ConfigPpi.h"
#include "FlashMapPpi.h"

namespace {

struct STATUS_NAME {
  EFI_STATUS Status;
  CONST CHAR8 *Name;
};

constexpr STATUS_NAME kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
};

// Out-values a call leaves alone keep these, and are reported as null.
constexpr UINT32 kUntouchedCount = 0xA5A5A5A5U;
FLASH_AREA_ENTRY *CONST kUntouchedEntries = (FLASH_AREA_ENTRY *)(UINTN)0xA5A5A5A4U;

constexpr UINT32 kValueBufferSize = 0x10000;
UINT8 gValueBuffer[kValueBufferSize];
CHAR16 gName[BOOT_QUERY_MAX_NAME + 1];

UINT8 Read8(UINT32 Address) { return *(volatile CONST UINT8 *)(UINTN)Address; }
UINT16 Read16(UINT32 Address) { return (UINT16)(Read8(Address) | (Read8(Address + 1) << 8)); }
UINT32 Read32(UINT32 Address) { return Read16(Address) | ((UINT32)Read16(Address + 2) << 16); }

VOID PutStatus(EFI_STATUS Status) { PutQuotedHex((UINT32)Status, 8); }

// Index in the HOB list (the PHIT is 0) of the HOB that holds Address; -1 when none does.
INT32 HobIndexOf(CONST VOID *Address) {
  CONST UINT8 *Hob = (CONST UINT8 *)FoundationHobList();
  for (INT32 Index = 0;; ++Index) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if ((CONST UINT8 *)Address >= Hob && (CONST UINT8 *)Address < Hob + Header->HobLength) {
      return Index;
    }
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(*Header)) {
      return -1;
    }
    Hob += Header->HobLength;
  }
}

VOID AreaQuery(UINT8 AreaType) {
  Put("{\"area\": ");
  PutDec(AreaType);
  FLASH_MAP_PPI *Ppi = nullptr;
  CONST EFI_PEI_SERVICES **Services = FoundationServices();
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &gFlashMapPpiGuid, 0, nullptr, (VOID **)&Ppi);
  if (EFI_ERROR(Status)) {
    Put(", \"status\": ");
    PutStatus(Status);
    Put(", \"ppi\": \"not installed\", \"num_entries\": null, \"hob_index\": null, \"entry\": null}");
    return;
  }
  UINT32 NumEntries = kUntouchedCount;
  FLASH_AREA_ENTRY *Entries = kUntouchedEntries;
  BootSetStage("FindAreaEntries");
  Status = Ppi->FindAreaEntries(Services, Ppi, AreaType, nullptr, &NumEntries, &Entries);
  BootSetStage("stub");
  Put(", \"status\": ");
  PutStatus(Status);
  Put(", \"num_entries\": ");
  if (NumEntries == kUntouchedCount) {
    Put("null");
  } else {
    PutDec(NumEntries);
  }
  Put(", \"hob_index\": ");
  if (Entries == kUntouchedEntries) {
    Put("null, \"entry\": null}");
    return;
  }
  INT32 Index = HobIndexOf(Entries);
  if (Index < 0) {
    Put("null");
  } else {
    PutDec((UINT32)Index);
  }
  FLASH_AREA_ENTRY Entry = *Entries;
  Put(", \"entry\": {\"attributes\": ");
  PutDec(Entry.Attributes);
  Put(", \"base\": ");
  PutQuotedHex(Entry.Base, 8);
  Put(", \"length\": ");
  PutQuotedHex(Entry.Length, 8);
  Put(", \"file_system_guid\": ");
  PutGuidString(&Entry.FileSystemGuid);
  Put("}}");
}

// One GetConfigValue call; *DataSize in and out.
EFI_STATUS GetValue(CONFIG_PPI *Ppi, UINT32 *DataSize, VOID *Data) {
  CONST EFI_PEI_SERVICES **Services = FoundationServices();
  BootSetStage("GetConfigValue");
  EFI_STATUS Status = Ppi->GetConfigValue(Services, Ppi, gName, DataSize, Data);
  BootSetStage("stub");
  return Status;
}

VOID GetQuery(UINT8 Flags, UINT32 SizeIn, UINT32 NameLength) {
  Put("{\"get\": ");
  PutString16(gName, NameLength);
  BOOLEAN SizeGiven = (Flags & BOOT_QUERY_SIZE_GIVEN) != 0;
  BOOLEAN DataNull = SizeGiven && (Flags & BOOT_QUERY_DATA_NULL) != 0;
  Put(", \"size_in\": ");
  if (SizeGiven) {
    PutDec(SizeIn);
  } else {
    Put("null");
  }
  Put(", \"data_null\": ");
  Put(DataNull ? "true" : "false");

  CONFIG_PPI *Ppi = nullptr;
  CONST EFI_PEI_SERVICES **Services = FoundationServices();
  EFI_STATUS Status = (*Services)->LocatePpi(Services, &gConfigPpiGuid, 0, nullptr, (VOID **)&Ppi);
  if (EFI_ERROR(Status)) {
    Put(", \"status\": ");
    PutStatus(Status);
    Put(", \"ppi\": \"not installed\", \"size_out\": null, \"data\": null}");
    return;
  }
  if (SizeGiven && SizeIn > kValueBufferSize) {
    BootFail("queries", "query asks for a buffer larger than the stub has", SizeIn);
  }
  UINT32 DataSize = 0;
  if (SizeGiven) {
    DataSize = SizeIn;
    Status = GetValue(Ppi, &DataSize, DataNull ? nullptr : gValueBuffer);
  } else {
    // The usual pair: ask for the size, then read with the size returned.
    Status = GetValue(Ppi, &DataSize, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL && DataSize <= kValueBufferSize) {
      Status = GetValue(Ppi, &DataSize, gValueBuffer);
    }
  }
  Put(", \"status\": ");
  PutStatus(Status);
  Put(", \"size_out\": ");
  PutDec(DataSize);
  Put(", \"data\": ");
  if (Status == EFI_SUCCESS && !DataNull) {
    PutHexBytes(gValueBuffer, DataSize);
  } else {
    Put("null");
  }
  Put("}");
}

}  // namespace

VOID PutStatusName(EFI_STATUS Status) {
  for (CONST STATUS_NAME &Known : kStatusNames) {
    if (Known.Status == Status) {
      PutString(Known.Name);
      return;
    }
  }
  PutStatus(Status);
}

VOID RunQueries(UINT32 Queries, UINT32 Size) {
  Put("[");
  if (Queries == 0) {
    Put("]");
    return;
  }
  if (Size < sizeof(BOOT_QUERY_HEADER) || Read32(Queries) != BOOT_QUERY_SIGNATURE) {
    BootFail("queries", "query file holds no PQRY header", Queries);
  }
  UINT32 Count = Read16(Queries + OFFSET_OF(BOOT_QUERY_HEADER, Count));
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
    for (UINT32 C = 0; C < NameLength; ++C) {
      gName[C] = Read16(Queries + Offset + 2 * C);
    }
    gName[NameLength] = 0;
    Offset += 2 * NameLength;

    if (I != 0) {
      Put(", ");
    }
    if (Kind == BOOT_QUERY_AREA) {
      AreaQuery((UINT8)Value);
    } else if (Kind == BOOT_QUERY_GET) {
      GetQuery(Flags, Value, NameLength);
    } else {
      BootFail("queries", "unknown query kind", Kind);
    }
  }
  Put("]");
}

VOID PutHobs(VOID) {
  Put("[");
  CONST UINT8 *Hob = (CONST UINT8 *)FoundationHobList();
  for (UINT32 Index = 0;; ++Index) {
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
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(*Header)) {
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
