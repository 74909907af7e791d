// SPDX-License-Identifier: Apache-2.0
// The work a configuration lookup is obliged to do, written plainly in host
// C++, so that the benchmarks can show the module's own overhead apart from
// what any implementation pays: the context, then per live record a
// zero-filled node and a copy, each from the same AllocatePool the module uses
// (reached the same way, through the services pointer below the IDT), the
// append to its list, the bounds and field checks that refuse a record too
// short for its fields, the GUID, name and index searches from each list's
// head, and the copy-out; the primary store first, then the fallback.
#pragma once

#include <cstdint>
#include <cstring>

#include "ConfigPpi.h"
#include "ConfigStore.h"
#include "platform/Platform.h"

namespace portolan::bench {

struct FairLink {
  FairLink *Next;
  FairLink *Prev;
};

struct FairNode {
  FairLink Link;
  const std::uint8_t *Record;
};

struct FairStore {
  std::uint32_t Base, Size;
  FairLink Lists[3];  // GUID, name and value records
};

inline void *FairAlloc(std::size_t Size) {
  const EFI_PEI_SERVICES **Services = PeiServicesPtr();
  void *Buffer = nullptr;
  return EFI_ERROR((*Services)->AllocatePool(Services, Size, &Buffer)) ? nullptr : Buffer;
}

inline std::uint16_t FairU16(const std::uint8_t *P) { return static_cast<std::uint16_t>(P[0] | P[1] << 8); }
inline std::uint32_t FairU32(const std::uint8_t *P) {
  return static_cast<std::uint32_t>(P[0] | P[1] << 8 | P[2] << 16) | static_cast<std::uint32_t>(P[3]) << 24;
}

// Open, find and read over one store held at Bytes (the region's host copy).
[[gnu::noinline]] inline EFI_STATUS FairStoreLookup(const std::uint8_t *Bytes, std::uint32_t Size, const CHAR16 *Name,
                                                    const EFI_GUID &Guid, std::uint32_t *DataSize, void *Data) {
  auto *Store = static_cast<FairStore *>(FairAlloc(sizeof(FairStore)));
  if (Store == nullptr) return EFI_OUT_OF_RESOURCES;
  for (FairLink &L : Store->Lists) L.Next = L.Prev = &L;
  if (Bytes == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  if (Size < 4) return EFI_CRC_ERROR;
  std::uint64_t Offset = FairU16(Bytes + 2);
  while (Offset < Size && Bytes[Offset] != STORE_END_TYPE) {
    const std::uint8_t Type = Bytes[Offset];
    const bool Live = (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
    const unsigned Kind = Type & STORE_TYPE_KIND_MASK;
    std::uint32_t Length = 4;
    if ((Type & 0x58) != 0x58) {
      if (Offset + 4 > Size) return EFI_CRC_ERROR;
      Length = FairU16(Bytes + Offset + 2);
      if (Live && Kind == VALUE_RECORD) {
        if (Length < 12) return EFI_CRC_ERROR;
        if (Offset + 12 > Size) return EFI_CRC_ERROR;
        Length = (Length - 12) << (4 * ((FairU32(Bytes + Offset + 8) & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT));
        Length += 12;
      }
    }
    if (Length == 0) return EFI_CRC_ERROR;
    if (Live && Kind != 0) {
      if (Offset + Length > Size) return EFI_CRC_ERROR;
      const std::uint8_t *Record = Bytes + Offset;
      bool Sound = true;
      if (Kind == GUID_RECORD) {
        Sound = Length >= sizeof(STORE_GUID_RECORD);
      } else if (Kind == NAME_RECORD) {
        Sound = false;
        for (std::uint32_t At = 6; At + 2 <= Length && !Sound; At += 2) Sound = FairU16(Record + At) == 0;
      } else if ((FairU32(Record + 8) & VALUE_SCALE_MASK) != 0) {
        Sound = Length >= 16 && FairU32(Record + 12) <= Length - 16;
      }
      auto *Node = Sound ? static_cast<FairNode *>(FairAlloc(sizeof(FairNode))) : nullptr;
      if (Node != nullptr) {
        std::memset(Node, 0, sizeof(*Node));
        auto *Copy = static_cast<std::uint8_t *>(FairAlloc(Length));
        if (Copy != nullptr) {
          std::memcpy(Copy, Record, Length);
          Node->Record = Copy;
          FairLink &Head = Store->Lists[Kind - 1];
          Node->Link.Next = &Head;
          Node->Link.Prev = Head.Prev;
          Head.Prev->Next = &Node->Link;
          Head.Prev = &Node->Link;
        }
      }
    }
    Offset += Length;
  }

  auto RecordOf = [](const FairLink *L) { return reinterpret_cast<const FairNode *>(L)->Record; };
  auto FirstIndex = [&](const FairLink &Head, auto Matches) -> std::uint16_t {
    for (const FairLink *L = Head.Next; L != &Head; L = L->Next) {
      if (Matches(RecordOf(L))) return FairU16(RecordOf(L) + 4);
    }
    return STORE_INDEX_NONE;
  };
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  const std::uint16_t GuidIndex =
      FirstIndex(Store->Lists[0], [&](const std::uint8_t *R) { return std::memcmp(R + 6, &Guid, sizeof(Guid)) == 0; });
  const std::uint16_t NameIndex = FirstIndex(Store->Lists[1], [&](const std::uint8_t *R) {
    const std::uint32_t Length = FairU16(R + 2);
    const CHAR16 *N = Name;
    for (std::uint32_t At = 6; At + 2 <= Length; At += 2, ++N) {
      const std::uint16_t C = FairU16(R + At);
      if (C != *N) return false;
      if (C == 0) return true;
    }
    return false;
  });
  if (GuidIndex == STORE_INDEX_NONE || NameIndex == STORE_INDEX_NONE) return EFI_NOT_FOUND;
  for (const FairLink *L = Store->Lists[2].Next; L != &Store->Lists[2]; L = L->Next) {
    const std::uint8_t *R = RecordOf(L);
    if (FairU16(R + 4) != GuidIndex || FairU16(R + 6) != NameIndex) continue;
    if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
    const bool Scaled = (FairU32(R + 8) & VALUE_SCALE_MASK) != 0;
    const std::uint32_t Length = Scaled ? FairU32(R + 12) : FairU16(R + 2) - 12u;
    if (Length > *DataSize) {
      *DataSize = Length;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Data, R + (Scaled ? 16 : 12), Length);
    *DataSize = Length;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// GetConfigValue's rule over two stores: the primary's success or
// buffer-too-small is the answer, anything else goes on to the fallback.
inline EFI_STATUS FairLookup(const std::uint8_t *Primary, std::uint32_t PrimarySize, const std::uint8_t *Fallback,
                             std::uint32_t FallbackSize, const CHAR16 *Name, std::uint32_t *DataSize, void *Data) {
  EFI_STATUS Status = FairStoreLookup(Primary, PrimarySize, Name, gConfigVendorGuid, DataSize, Data);
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) return Status;
  return FairStoreLookup(Fallback, FallbackSize, Name, gConfigVendorGuid, DataSize, Data);
}

}  // namespace portolan::bench
