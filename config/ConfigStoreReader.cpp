// SPDX-License-Identifier: Apache-2.0
// The configuration store reader: a region of flash is parsed into lists of
// record copies in pool memory, looked up by GUID and name, copied out.
//
// Flash is read only while parsing, through RegionBytes. A region wholly inside
// the flash window is asked of the window once, so that a parse reads it as one
// pass; otherwise each read asks for its own bytes, and a byte outside the
// window counts as lying past the region's end, so a region that leaves the
// window is cut where the window ends. Records the lists hold are known to be
// well formed, so lookups never read outside a copy.
#include "config/ConfigStoreReader.h"
#include "platform/FlashRead.h"
#include "platform/Platform.h"
#include "support/Memory.h"
#include "support/Pool.h"
#include "Unaligned.h"

namespace {

constexpr UINT8 kShortSkipBits = STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED | STORE_TYPE_SHORT_SKIP;
constexpr UINT32 kShortSkipLength = 4;
constexpr UINT32 kGuidRecordLength = sizeof(STORE_GUID_RECORD);
constexpr UINT32 kNameOffset = sizeof(STORE_NAME_RECORD);
constexpr UINT32 kDataLengthOffset = STORE_VALUE_DATA_OFFSET;

// A region being parsed; Mapped is the whole region when the window grants it.
struct STORE_REGION {
  UINT32 Base;
  UINT32 Size;
  CONST UINT8 *Mapped;
};

// The Length bytes at Offset in the region, or null when any of them lies past
// the region's end, past 4 GiB or outside the flash window. Offsets are 32-bit
// (a region is at most 4 GiB), compared so that no sum wraps.
CONST UINT8 *RegionBytes(CONST STORE_REGION *Region, UINT32 Offset, UINT32 Length) {
  if (Offset > Region->Size || Length > Region->Size - Offset) {
    return nullptr;
  }
  if (Region->Mapped != nullptr) {
    return Region->Mapped + Offset;
  }
  return (CONST UINT8 *)FlashRange((UINT64)Region->Base + Offset, Length);
}

BOOLEAN IsLive(UINT8 Type) { return (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE; }

UINT8 KindOf(UINT8 Type) { return Type & STORE_TYPE_KIND_MASK; }

UINT32 ScaleCode(CONST UINT8 *Value) {
  return (ReadUnaligned32(Value + OFFSET_OF(STORE_VALUE_RECORD, Attributes)) & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
}

UINT16 RecordSizeField(CONST UINT8 *Record) { return ReadUnaligned16(Record + OFFSET_OF(STORE_RECORD_HEADER, Size)); }

// The distance from the record at Offset to the next one; 0 is left for the
// caller to refuse. EFI_CRC_ERROR when the fields that decide the length lie
// past the region's end.
template <typename OBSERVE>
EFI_STATUS RecordLength(CONST STORE_REGION *Region, UINT32 Offset, UINT8 Type, UINT32 *Length, OBSERVE Observe) {
  if ((Type & kShortSkipBits) == kShortSkipBits) {
    *Length = kShortSkipLength;
    return EFI_SUCCESS;
  }
  CONST UINT8 *Header = RegionBytes(Region, Offset, sizeof(STORE_RECORD_HEADER));
  if (Header == nullptr) {
    Observe(StoreHeaderPastEnd, Offset, Type, 0);
    return EFI_CRC_ERROR;
  }
  UINT16 RecordSize = RecordSizeField(Header);
  if (!IsLive(Type) || KindOf(Type) != VALUE_RECORD) {
    *Length = RecordSize;
    return EFI_SUCCESS;
  }
  if (RecordSize < STORE_VALUE_DATA_OFFSET) {
    // Its Attributes, and so its scale, would lie outside it: no length.
    *Length = 0;
    return EFI_SUCCESS;
  }
  CONST UINT8 *Fixed = RegionBytes(Region, Offset, STORE_VALUE_DATA_OFFSET);
  if (Fixed == nullptr) {
    Observe(StoreFieldsPastEnd, Offset, Type, 0);
    return EFI_CRC_ERROR;
  }
  *Length = ValueRecordSize(Fixed);  // reads its fields at any alignment
  return EFI_SUCCESS;
}

// Why a record that is not kept is stepped over.
CONFIG_STORE_EVENT SkipEvent(UINT8 Type) {
  if ((Type & kShortSkipBits) == kShortSkipBits) {
    return StoreRecordShortSkip;
  }
  if ((Type & STORE_TYPE_LIVE) == 0) {
    return StoreRecordNotLive;
  }
  return (Type & STORE_TYPE_SUPERSEDED) != 0 ? StoreRecordSuperseded : StoreRecordNoKind;
}

// Whether a live record of Kind holds its own fields within Length bytes.
inline BOOLEAN IsWellFormed(CONST UINT8 *Record, UINT32 Length, UINT8 Kind) {
  switch (Kind) {
    case GUID_RECORD:
      return Length >= kGuidRecordLength;
    case NAME_RECORD:
      for (UINT32 At = kNameOffset; At + sizeof(CHAR16) <= Length; At += sizeof(CHAR16)) {
        if (ReadUnaligned16(Record + At) == 0) {
          return TRUE;
        }
      }
      return FALSE;
    default:
      if (ScaleCode(Record) == 0) {
        return TRUE;  // Size - 12 bytes of data, and Size is at least 12
      }
      return Length >= STORE_VALUE_SCALED_DATA_OFFSET &&
             ReadUnaligned32(Record + kDataLengthOffset) <= Length - STORE_VALUE_SCALED_DATA_OFFSET;
  }
}

// The three list heads lie side by side in kind order (their offsets are
// pinned in ConfigStoreReader.h): one sum picks a kind's, not a switch.
static_assert(OFFSET_OF(CONFIG_STORE, NameList) == OFFSET_OF(CONFIG_STORE, GuidList) + sizeof(STORE_LIST_LINK) &&
                  OFFSET_OF(CONFIG_STORE, ValueList) == OFFSET_OF(CONFIG_STORE, NameList) + sizeof(STORE_LIST_LINK),
              "the list heads in kind order");
// Kind is GUID_RECORD, NAME_RECORD or VALUE_RECORD: WalkStore hands on no
// record of kind 0, the one value of the two kind bits with no list, for which
// the sum would point before the store.
STORE_LIST_LINK *ListOf(CONFIG_STORE *Store, UINT8 Kind) {
  return (STORE_LIST_LINK *)((UINT8 *)Store + OFFSET_OF(CONFIG_STORE, GuidList) +
                             (Kind - GUID_RECORD) * sizeof(STORE_LIST_LINK));
}

VOID InitList(STORE_LIST_LINK *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}

VOID InsertTail(STORE_LIST_LINK *Head, STORE_LIST_LINK *Link) {
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
}

CONST UINT8 *RecordOf(CONST STORE_LIST_LINK *Link) {
  return (CONST UINT8 *)BASE_CR(Link, STORE_LIST_NODE, Link)->Record;
}

// Copies a well-formed live record into pool memory and appends it to its
// list; one that finds no pool memory is left out and counted.
CONFIG_STORE_EVENT KeepRecord(CONST UINT8 *Record, UINT32 Length, UINT8 Kind, CONFIG_STORE *Store) {
  STORE_LIST_NODE *Node = (STORE_LIST_NODE *)PoolAlloc(sizeof(STORE_LIST_NODE));
  if (Node == nullptr) {
    Store->RecordsLeftOut++;
    return StoreRecordNoPool;
  }
  // Zero-filled, as PoolAllocZero leaves it: the node has no padding, so its
  // three words are all its bytes, and the compiler stores them in place.
  *Node = STORE_LIST_NODE{};
  VOID *Copy = PoolAlloc(Length);
  if (Copy == nullptr) {
    Store->RecordsLeftOut++;
    return StoreRecordNoPool;  // the node stays unlinked: pool is never given back
  }
  MemCopy(Copy, Record, Length);
  Node->Record = Copy;
  InsertTail(ListOf(Store, Kind), &Node->Link);
  return StoreRecordKept;
}

// The module's parse observes nothing; the empty call compiles away.
struct NO_OBSERVER {
  VOID operator()(CONFIG_STORE_EVENT /*Event*/, UINT64 /*Offset*/, UINT8 /*Type*/, UINT32 /*Length*/) const {}
};

// The parse of [Base, Base + Size), a region of neither base nor size 0. Keep
// is handed each well-formed live record and says what became of it; Observe
// is told what the parse does at each place (ConfigStoreReader.h).
template <typename KEEP, typename OBSERVE>
EFI_STATUS WalkStore(UINT32 Base, UINT32 Size, KEEP Keep, OBSERVE Observe) {
  STORE_REGION Region = {Base, Size, nullptr};
  Region.Mapped = (CONST UINT8 *)FlashRange(Base, Size);
  CONST UINT8 *HeaderLength = RegionBytes(&Region, OFFSET_OF(STORE_HEADER, HeaderLength), sizeof(UINT16));
  if (HeaderLength == nullptr) {
    Observe(StoreNoHeaderLength, OFFSET_OF(STORE_HEADER, HeaderLength), 0, 0);
    return EFI_CRC_ERROR;
  }
  UINT32 Offset = ReadUnaligned16(HeaderLength);
  Observe(StoreRecordsBegin, Offset, 0, 0);
  for (;;) {
    CONST UINT8 *TypeByte = RegionBytes(&Region, Offset, 1);
    if (TypeByte == nullptr) {
      Observe(StoreEndRegion, Offset, 0, 0);
      return EFI_SUCCESS;  // the region's end, or the window's
    }
    UINT8 Type = *TypeByte;  // one byte: no alignment to respect
    if (Type == STORE_END_TYPE) {
      Observe(StoreEndMarker, Offset, Type, 0);
      return EFI_SUCCESS;
    }
    UINT32 Length;
    EFI_STATUS Status = RecordLength(&Region, Offset, Type, &Length, Observe);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Length == 0) {
      Observe(StoreLengthZero, Offset, Type, 0);
      return EFI_CRC_ERROR;
    }
    // Kind 0 has no list (ListOf): such a record is only passed over.
    if (IsLive(Type) && KindOf(Type) != 0) {
      CONST UINT8 *Record = RegionBytes(&Region, Offset, Length);
      if (Record == nullptr) {
        Observe(StoreRecordPastEnd, Offset, Type, Length);
        return EFI_CRC_ERROR;
      }
      // A malformed record is left out; the parse goes on.
      CONFIG_STORE_EVENT Met = StoreRecordMalformed;
      if (IsWellFormed(Record, Length, KindOf(Type))) {
        Met = Keep(Record, Length, KindOf(Type));
      }
      Observe(Met, Offset, Type, Length);
    } else {
      Observe(SkipEvent(Type), Offset, Type, Length);
    }
    if (Length >= Size - Offset) {
      Observe(StoreEndRegion, (UINT64)Offset + Length, 0, 0);
      return EFI_SUCCESS;  // the next record would start at or past the region's end
    }
    Offset += Length;
  }
}

// ReadConfigValue's view of a kept value record: its data's length and start.
UINT32 ValueData(CONST UINT8 *Record, UINT32 *DataOffset) {
  if (ScaleCode(Record) == 0) {
    *DataOffset = STORE_VALUE_DATA_OFFSET;
    return RecordSizeField(Record) - STORE_VALUE_DATA_OFFSET;
  }
  *DataOffset = STORE_VALUE_SCALED_DATA_OFFSET;
  return ReadUnaligned32(Record + kDataLengthOffset);
}

// The Index of the first record in List that Matches, or STORE_INDEX_NONE.
template <typename Predicate>
UINT16 FirstIndex(CONST STORE_LIST_LINK *List, Predicate Matches) {
  for (CONST STORE_LIST_LINK *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    CONST UINT8 *Record = RecordOf(Link);
    if (Matches(Record)) {
      return ReadUnaligned16(Record + OFFSET_OF(STORE_GUID_RECORD, Index));
    }
  }
  return STORE_INDEX_NONE;
}

// Name equal character for character, the terminating 0x0000 included. The
// record's own terminator lies inside it: the parse kept no other.
BOOLEAN NameEquals(CONST UINT8 *Record, CONST CHAR16 *Name) {
  UINT32 Length = RecordSizeField(Record);
  for (UINT32 At = kNameOffset; At + sizeof(CHAR16) <= Length; At += sizeof(CHAR16), Name++) {
    UINT16 Stored = ReadUnaligned16(Record + At);
    if (Stored != (UINT16)*Name) {
      return FALSE;
    }
    if (Stored == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

UINT32 ValueRecordSize(CONST VOID *Record) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Record;
  UINT32 Size = RecordSizeField(Bytes);
  if (Size < STORE_VALUE_DATA_OFFSET) {
    return 0;  // (Size - 12) x scale would not move forward
  }
  UINT32 Scale = 1U << (4 * ScaleCode(Bytes));  // 1, 16, 256 or 4096
  return (Size - STORE_VALUE_DATA_OFFSET) * Scale + STORE_VALUE_DATA_OFFSET;
}

UINT32 ValueDataLength(CONST VOID *Record, UINT32 *DataOffset) { return ValueData((CONST UINT8 *)Record, DataOffset); }

EFI_STATUS ParseConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE *Store) {
  if (Base == 0 || Size == 0 || Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Keep = [Store](CONST UINT8 *Record, UINT32 Length, UINT8 Kind) {
    return KeepRecord(Record, Length, Kind, Store);
  };
  return WalkStore(Base, Size, Keep, NO_OBSERVER());
}

EFI_STATUS ObserveConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE_OBSERVER Observer, VOID *Context) {
  if (Base == 0 || Size == 0 || Observer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Keep = [](CONST UINT8 * /*Record*/, UINT32 /*Length*/, UINT8 /*Kind*/) { return StoreRecordKept; };
  auto Observe = [Observer, Context](CONFIG_STORE_EVENT Event, UINT64 Offset, UINT8 Type, UINT32 Length) {
    Observer(Context, Event, Offset, Type, Length);
  };
  return WalkStore(Base, Size, Keep, Observe);
}

EFI_STATUS OpenConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE **Store) {
  if (Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONFIG_STORE *Context = (CONFIG_STORE *)PoolAlloc(sizeof(CONFIG_STORE));
  if (Context == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Context->Base = Base;
  Context->Size = Size;
  InitList(&Context->GuidList);
  InitList(&Context->NameList);
  InitList(&Context->ValueList);
  Context->RecordsLeftOut = 0;
  // On failure the context is abandoned: pool is never given back.
  EFI_STATUS Status = ParseConfigStore(Base, Size, Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Store = Context;
  return EFI_SUCCESS;
}

EFI_STATUS FindConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value) {
  if (Store == nullptr || Name == nullptr || Guid == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 GuidIndex = FirstIndex(&Store->GuidList, [Guid](CONST UINT8 *Record) {
    return MemCompare(Record + OFFSET_OF(STORE_GUID_RECORD, Guid), Guid, sizeof(EFI_GUID)) == 0;
  });
  if (GuidIndex == STORE_INDEX_NONE) {
    return EFI_NOT_FOUND;
  }
  UINT16 NameIndex = FirstIndex(&Store->NameList, [Name](CONST UINT8 *Record) { return NameEquals(Record, Name); });
  if (NameIndex == STORE_INDEX_NONE) {
    return EFI_NOT_FOUND;
  }
  for (STORE_LIST_LINK *Link = Store->ValueList.ForwardLink; Link != &Store->ValueList; Link = Link->ForwardLink) {
    CONST UINT8 *Record = RecordOf(Link);
    if (ReadUnaligned16(Record + OFFSET_OF(STORE_VALUE_RECORD, GuidIndex)) == GuidIndex &&
        ReadUnaligned16(Record + OFFSET_OF(STORE_VALUE_RECORD, NameIndex)) == NameIndex) {
      *Value = BASE_CR(Link, STORE_LIST_NODE, Link)->Record;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ReadConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *DataSize,
                           VOID *Data) {
  VOID *Value;
  EFI_STATUS Status = FindConfigValue(Store, Name, Guid, &Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8 *Record = (CONST UINT8 *)Value;
  UINT32 DataOffset;
  UINT32 Length = ValueData(Record, &DataOffset);
  // The size test comes first: a caller may ask for the length with no buffer.
  if (Length > *DataSize) {
    *DataSize = Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MemCopy(Data, Record + DataOffset, Length);
  *DataSize = Length;
  return EFI_SUCCESS;
}

EFI_STATUS CloseConfigStore(CONFIG_STORE *Store) {
  // Nothing to release: pool is never given back during PEI.
  return Store == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
