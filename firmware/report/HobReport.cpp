// SPDX-License-Identifier: Apache-2.0
// The HOB list of a report, walked inside the range its Foundation gives.
#include "firmware/report/HobReport.h"
#include "firmware/report/ReportOut.h"

namespace {

// Every walk in this file asks this before it reads a HOB, so an empty list, with First equal to
// End, ends at once.
BOOLEAN HobInRange(CONST REPORT_HOB_LIST *List, CONST UINT8 *Hob) {
  // The room for a whole header is checked first, because HobLength is read from that header
  // below.
  if (Hob < List->First || Hob >= List->End || (UINTN)(List->End - Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return FALSE;
  }
  UINT16 Length = ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
  // The lower bound makes each step move forward: a HobLength of 0 would hold a walk on the same
  // HOB for ever. A HOB may end exactly at End, and the next test then fails on Hob >= End.
  return Length >= sizeof(EFI_HOB_GENERIC_HEADER) && Length <= (UINTN)(List->End - Hob);
}

UINT16 TypeAt(CONST UINT8 *Hob) { return ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobType; }

// One entry of the listing: a HOB, or a run of consecutive memory pool HOBs.
struct LISTED_ENTRY {
  BOOLEAN PoolRun;  // listed as {"type": 7, "count", "bytes"}, even a run of one
  UINT32 Count;     // HOBs it stands for
  UINT32 Bytes;     // their HobLengths
  CONST UINT8 *Next;
};

// The entry that starts at Hob, which must be in range.
LISTED_ENTRY ListedEntryAt(CONST REPORT_HOB_LIST *List, CONST UINT8 *Hob, BOOLEAN EveryPoolRecord) {
  // Next starts at Hob itself and the loop body runs once before any test, so each entry stands
  // for at least one HOB. With folding on, pool HOBs of 24 and 40 bytes followed by another type
  // give Count 2, Bytes 64 and Next at that other HOB.
  LISTED_ENTRY Entry = {!EveryPoolRecord && TypeAt(Hob) == EFI_HOB_TYPE_MEMORY_POOL, 0, 0, Hob};
  do {
    UINT16 Length = ((CONST EFI_HOB_GENERIC_HEADER *)Entry.Next)->HobLength;
    ++Entry.Count;
    Entry.Bytes += Length;
    Entry.Next += Length;
  } while (Entry.PoolRun && HobInRange(List, Entry.Next) && TypeAt(Entry.Next) == EFI_HOB_TYPE_MEMORY_POOL);
  return Entry;
}

VOID PutHob(CONST EFI_HOB_GENERIC_HEADER *Header) {
  Put("{\"type\": ");
  PutDec(Header->HobType);
  Put(", \"length\": ");
  PutDec(Header->HobLength);
  // A GUID-extension HOB too short for its own GUID is listed by type and length alone; the
  // payload length below would wrap around for it.
  if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    CONST EFI_HOB_GUID_TYPE *GuidHob = (CONST EFI_HOB_GUID_TYPE *)Header;
    Put(", \"name\": ");
    PutGuidString(&GuidHob->Name);
    Put(", \"payload\": ");
    PutHexBytes(GuidHob + 1, Header->HobLength - sizeof(EFI_HOB_GUID_TYPE));
  }
  Put("}");
}

}  // namespace

CONST EFI_HOB_GUID_TYPE *ReportFindGuidHob(CONST REPORT_HOB_LIST *List, CONST EFI_GUID *Name, UINT16 MinLength) {
  for (CONST UINT8 *Hob = List->First; HobInRange(List, Hob); Hob += ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // MinLength counts the header and GUID too, so a caller can read payload fields up to it
    // without a check of its own. A shorter HOB of the same name is passed over, not taken as the
    // end of the search.
    if (Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION || Header->HobLength < sizeof(EFI_HOB_GUID_TYPE) ||
        Header->HobLength < MinLength) {
      continue;
    }
    CONST UINT8 *Have = (CONST UINT8 *)&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name;
    CONST UINT8 *Want = (CONST UINT8 *)Name;
    UINT32 I = 0;
    while (I < sizeof(EFI_GUID) && Have[I] == Want[I]) {
      ++I;
    }
    if (I == sizeof(EFI_GUID)) {
      return (CONST EFI_HOB_GUID_TYPE *)Hob;
    }
  }
  return nullptr;
}

CONST EFI_HOB_GENERIC_HEADER *ReportHobAt(CONST REPORT_HOB_LIST *List, UINT32 Index) {
  CONST UINT8 *Hob = List->First;
  for (UINT32 I = 0;; ++I) {
    if (!HobInRange(List, Hob)) {
      return nullptr;
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    // Index is compared before the type, so the end HOB itself can be returned; only an index
    // beyond it gives null.
    if (I == Index) {
      return Header;
    }
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    Hob += Header->HobLength;
  }
}

UINT32 ReportListedIndex(CONST REPORT_HOB_LIST *List, UINT32 Index, BOOLEAN EveryPoolRecord) {
  UINT32 Listed = 0;
  UINT32 First = 0;  // the index of the first HOB of the entry at Listed
  for (CONST UINT8 *Hob = List->First; HobInRange(List, Hob); ++Listed) {
    LISTED_ENTRY Entry = ListedEntryAt(List, Hob, EveryPoolRecord);
    // First never passes Index, since the loop stops at the entry that holds it, so the
    // subtraction cannot wrap. For a PHIT, two pool HOBs and a GUID HOB, Index 3 gives 2 when
    // folded: the entries start at 0, 1 and 3.
    if (Index - First < Entry.Count || TypeAt(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    First += Entry.Count;
    Hob = Entry.Next;
  }
  return Listed;
}

VOID PutHobs(CONST REPORT_HOB_LIST *List, BOOLEAN EveryPoolRecord) {
  Put("[");
  for (CONST UINT8 *Hob = List->First; HobInRange(List, Hob);) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Hob != List->First) {
      Put(", ");
    }
    // ReportListedIndex steps with the same function, which keeps its positions in line with this
    // array.
    LISTED_ENTRY Entry = ListedEntryAt(List, Hob, EveryPoolRecord);
    if (Entry.PoolRun) {
      Put("{\"type\": ");
      PutDec(Header->HobType);
      Put(", \"count\": ");
      PutDec(Entry.Count);
      Put(", \"bytes\": ");
      PutDec(Entry.Bytes);
      Put("}");
    } else {
      PutHob(Header);
    }
    // The end HOB is listed before the walk stops, even if the range goes on behind it.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    Hob = Entry.Next;
  }
  Put("]");
}
