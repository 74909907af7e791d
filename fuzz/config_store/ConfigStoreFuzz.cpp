// SPDX-License-Identifier: Apache-2.0
// Open, find, read and close over an arbitrary configuration store, or lookups
// through the configuration PPI over a primary and a fallback store. Pool comes
// from exact-size host allocations, so a read past a record copy is caught.
// What must hold for every input:
// - every status is a documented one; a failed open leaves *Store alone;
// - an open store's three lists are sound circular lists of live records of
//   their kind, and start with the records a reference parse keeps up to the
//   first record whose reading is left open;
// - a read never reports more bytes than the buffer held, copies exactly the
//   value's bytes from inside its record copy, and leaves buffer and size
//   alone when it fails; a null DataSize is never a success;
// - wherever the store is sound (every record inside the region and long
//   enough for its fields) and no allocation failed, the open's status, the
//   pool it spends (context, one node and one copy per live record, nothing
//   else) and every lookup's answer equal those of the reference.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ConfigPpi.h"
#include "config/ConfigService.h"
#include "config/ConfigStoreReader.h"
#include "flash/FlashWindow.h"
#include "fuzz/lib/FuzzBodies.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

// Decodes the fuzz input into settings, lookups and store bytes, maps the bytes into a flash
// window, and runs the module's code against a second parser kept here. RunConfigStore builds a
// Region, which pairs a base and size with its RefStore, and passes it to RunReader, or passes two
// of them to RunPpi. Both resolve each lookup against the reference records, make the call, and
// check the outcome with CheckRead. The pool log kept by the Foundation and ExactPool decides how
// strict the comparison may be: exact equality is asked for just where the reference is sound and
// no allocation failed.
constexpr EFI_GUID kOtherGuid = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

// Offset counts from the region's start. Length is the space the record takes up in the store,
// which for a scaled value record is larger than its 16-bit size field.
struct RefRecord {
  std::uint32_t Offset;
  std::uint32_t Length;
  std::uint8_t Kind;
};

// Data points into the mapped image and is not owned, so the image has to outlive this object.
// When Sound is false, Status means nothing and must not be compared.
struct RefStore {
  bool Sound = true;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<RefRecord> Records;  // live records of kinds 1 to 3, in store order, up to where reading is open
  const std::uint8_t *Data = nullptr;

  // Reads little-endian, byte by byte, so a field may sit at any alignment. There is no bounds
  // check: the caller must already know that both bytes lie in the region.
  std::uint16_t U16(std::uint32_t At) const { return static_cast<std::uint16_t>(Data[At] | (Data[At + 1] << 8)); }
  std::uint32_t U32(std::uint32_t At) const { return U16(At) | (static_cast<std::uint32_t>(U16(At + 2)) << 16); }
  std::u16string Name(const RefRecord &R) const {
    std::u16string Text;
    // The name starts at 6, after the 4-byte record header and the 2-byte index, and runs up to
    // its terminator. The length bound keeps the scan inside the record.
    for (std::uint32_t At = R.Offset + 6; At + 2 <= R.Offset + R.Length && U16(At) != 0; At += 2) {
      Text.push_back(static_cast<char16_t>(U16(At)));
    }
    return Text;
  }
};

// The store as its format defines it; Sound is false from the first record
// whose reading is left to the implementation (past the region, too short for
// its fields, a name without its terminator, a DataLength beyond the record).
RefStore ReferenceParse(std::uint32_t Base, const std::uint8_t *Region, std::uint32_t Size, bool InWindow) {
  RefStore S;
  S.Data = Region;
  // Must come first: Region may be null here, and a base or size of 0 has a definite answer, so
  // Sound stays true and callers do compare the status.
  if (Base == 0 || Size == 0) {
    S.Status = EFI_INVALID_PARAMETER;
    return S;
  }
  if (!InWindow || Size < 4) {
    S.Sound = false;
    return S;
  }
  std::uint32_t Offset = S.U16(2);
  while (true) {
    // Running off the region is as good an end as the end marker. The marker is tested before the
    // 4-byte header check below, so one that sits in the region's last three bytes still ends the
    // parse successfully.
    if (Offset >= Size || Region[Offset] == STORE_END_TYPE) {
      return S;
    }
    if (Offset + 4 > Size) {
      S.Sound = false;
      return S;
    }
    std::uint8_t Type = Region[Offset];
    std::uint16_t RecordSize = S.U16(Offset + 2);
    bool Live = (Type & STORE_TYPE_LIVE) && !(Type & STORE_TYPE_SUPERSEDED);
    std::uint8_t Kind = Type & STORE_TYPE_KIND_MASK;
    std::uint64_t Length = RecordSize;
    std::uint32_t Scale = 0;
    // Such a record takes up 4 bytes whatever its size field says, so the next record is looked
    // for right behind its header.
    if (!Live && (Type & 0x58) == 0x58) {
      Length = 4;
    } else if (Live && Kind == VALUE_RECORD) {
      if (RecordSize < 12 || Offset + 12ULL > Size) {
        S.Sound = false;
        return S;
      }
      Scale = (S.U32(Offset + 8) & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
      // Each scale step multiplies the data part by 16, while the 12 bytes of fixed fields are not
      // scaled. A RecordSize of 20 gives 20 bytes at scale 0, 8 * 16 + 12 = 140 at scale 1 and
      // 2060 at scale 2. The arithmetic is 64-bit so that the test against the region sees the
      // full product.
      Length = (RecordSize - 12ULL) * (1ULL << (4 * Scale)) + 12;
    }
    // A length of 0 would never move the parse on. It has a defined answer, so it is caught before
    // Fits could class it as open: Sound stays true, and the records kept so far still count.
    if (Length == 0) {
      S.Status = EFI_CRC_ERROR;
      return S;
    }
    bool Fits = Length >= 4 && Offset + Length <= Size;
    if (Fits && Live && Kind == GUID_RECORD) {
      // 22 is the 4-byte header, the 2-byte index and the 16-byte GUID.
      Fits = Length >= 22;
    } else if (Fits && Live && Kind == NAME_RECORD) {
      bool Terminated = false;
      // The terminator must lie wholly inside the record. With a Length of 9 just the character at
      // 6 is looked at, since the one at 8 would need byte 9.
      for (std::uint64_t At = Offset + 6; At + 2 <= Offset + Length && !Terminated; At += 2) {
        Terminated = S.U16(static_cast<std::uint32_t>(At)) == 0;
      }
      Fits = Terminated;
    } else if (Fits && Live && Kind == VALUE_RECORD && Scale != 0) {
      // A scaled record holds its true data length at 12 and its data from 16. Length is tested
      // first, since Length - 16 would wrap for a shorter record and let a huge data length pass.
      Fits = Length >= 16 && S.U32(Offset + 12) <= Length - 16;
    }
    if (!Fits) {
      S.Sound = false;
      return S;
    }
    if (Live && Kind != 0) {
      S.Records.push_back({Offset, static_cast<std::uint32_t>(Length), Kind});
    }
    Offset += static_cast<std::uint32_t>(Length);
  }
}

// Length is what DataSize must hold after EFI_SUCCESS or EFI_BUFFER_TOO_SMALL; for other statuses
// callers do not look at it.
struct RefAnswer {
  EFI_STATUS Status;
  Bytes Value;
  std::uint32_t Length = 0;
};

// FindConfigValue and ReadConfigValue over a sound reference store.
RefAnswer ReferenceRead(const RefStore &S, const char16_t *Name, const EFI_GUID *Guid, std::uint32_t DataSize,
                        bool NullData) {
  if (Name == nullptr || Guid == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  std::uint16_t GuidIndex = STORE_INDEX_NONE, NameIndex = STORE_INDEX_NONE;
  // The flags are kept apart from the indexes because a matching record may itself carry
  // STORE_INDEX_NONE. The first match in store order decides, so such a record makes the lookup
  // fail even if a later duplicate has a usable index.
  bool GuidSeen = false, NameSeen = false;
  std::u16string Wanted(Name);
  for (auto &R : S.Records) {
    if (R.Kind == GUID_RECORD && !GuidSeen && std::memcmp(S.Data + R.Offset + 6, Guid, 16) == 0) {
      GuidIndex = S.U16(R.Offset + 4);
      GuidSeen = true;
    }
    if (R.Kind == NAME_RECORD && !NameSeen && S.Name(R) == Wanted) {
      NameIndex = S.U16(R.Offset + 4);
      NameSeen = true;
    }
  }
  if (GuidIndex == STORE_INDEX_NONE || NameIndex == STORE_INDEX_NONE) {
    return {EFI_NOT_FOUND, {}};
  }
  for (auto &R : S.Records) {
    // The first value record with both indexes settles the answer: each path below returns, so a
    // later duplicate is never considered, not even when the first is too big for the buffer.
    if (R.Kind != VALUE_RECORD || S.U16(R.Offset + 4) != GuidIndex || S.U16(R.Offset + 6) != NameIndex) {
      continue;
    }
    bool Scaled = (S.U32(R.Offset + 8) & VALUE_SCALE_MASK) != 0;
    // Unscaled, the length follows from the size field: 20 gives 8 bytes of data from offset 12.
    // Scaled, it is the stored length at 12, with the data from 16.
    std::uint32_t Length = Scaled ? S.U32(R.Offset + 12) : S.U16(R.Offset + 2) - 12u;
    std::uint32_t At = R.Offset + (Scaled ? 16 : 12);
    // Comes before the null-buffer test, so a size query with DataSize 0 and no buffer learns the
    // length. An empty value passes this test, and with a null buffer then gives
    // EFI_INVALID_PARAMETER.
    if (Length > DataSize) {
      return {EFI_BUFFER_TOO_SMALL, {}, Length};
    }
    if (NullData) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    return {EFI_SUCCESS, Bytes(S.Data + At, S.Data + At + Length), Length};
  }
  return {EFI_NOT_FOUND, {}};
}

// Walks one list of an open store: sound links, nodes and copies in pool, live
// records of the list's kind. Returns the copies in list order.
std::vector<const std::uint8_t *> CheckList(const ExactPool &Pool, const STORE_LIST_LINK *Head, std::uint8_t Kind) {
  std::vector<const std::uint8_t *> Copies;
  const STORE_LIST_LINK *Previous = Head;
  const STORE_LIST_LINK *Link = Head->ForwardLink;
  while (Link != Head) {
    // Bounds the walk: a sound list cannot have more nodes than the pool has blocks, so a cycle
    // that bypasses the head trips this check instead of looping forever.
    FUZZ_CHECK(Copies.size() <= Pool.Blocks().size(), "a store list does not come back to its head");
    // Has to precede any read through Link, which may be a wild pointer at this point.
    FUZZ_CHECK(Pool.Holding(Link, sizeof(STORE_LIST_NODE)) != nullptr, "a list node outside pool memory");
    FUZZ_CHECK(Link->BackLink == Previous, "a list node's back link is wrong");
    // The cast holds because the link sits at the very start of its node.
    auto *Node = reinterpret_cast<const STORE_LIST_NODE *>(Link);
    auto *Copy = static_cast<const std::uint8_t *>(Node->Record);
    const ExactPool::Block *Block = Pool.Holding(Copy, 4);
    FUZZ_CHECK(Block != nullptr, "a record copy outside pool memory");
    std::uint8_t Type = Copy[0];
    FUZZ_CHECK((Type & STORE_TYPE_LIVE) && !(Type & STORE_TYPE_SUPERSEDED) && (Type & STORE_TYPE_KIND_MASK) == Kind,
               "a list holds a record that is not live or not of its kind");
    Copies.push_back(Copy);
    Previous = Link;
    Link = Link->ForwardLink;
  }
  FUZZ_CHECK(Head->BackLink == Previous, "a list head's back link is not its last node");
  return Copies;
}

struct Region {
  std::uint32_t Base;
  std::uint32_t Size;
  RefStore Ref;
};

// The part of the reference records (per kind) that the lists must start with.
void CheckListsAgainst(const ExactPool &Pool, const CONFIG_STORE *Store, const RefStore &Ref, bool Exact) {
  // The order matters: Kind - 1 indexes this array, so GUID, name and value records must stay at
  // kinds 1, 2 and 3.
  const STORE_LIST_LINK *Heads[] = {&Store->GuidList, &Store->NameList, &Store->ValueList};
  for (std::uint8_t Kind = 1; Kind <= 3; ++Kind) {
    auto Copies = CheckList(Pool, Heads[Kind - 1], Kind);
    std::size_t Matched = 0;
    for (auto &R : Ref.Records) {
      if (R.Kind != Kind) {
        continue;
      }
      if (Matched >= Copies.size()) {
        // A shorter list is accepted unless Exact, because a record whose node or copy got no pool
        // is left out of its list.
        FUZZ_CHECK(!Exact, "a live record missing from its list");
        break;
      }
      const ExactPool::Block *Block = Pool.Holding(Copies[Matched], R.Length);
      // Exact asks for one allocation per record, starting at the copy and exactly as long as the
      // record. That is what lets ExactPool notice a read past a record's end.
      if (Exact) {
        FUZZ_CHECK(Block != nullptr && Block->Data == Copies[Matched] && Block->Size == R.Length &&
                       std::memcmp(Copies[Matched], Ref.Data + R.Offset, R.Length) == 0,
                   "a record copy is not the record's full length as stored");
      }
      ++Matched;
    }
    if (Exact) {
      FUZZ_CHECK(Matched == Copies.size(), "a list holds more records than the store");
    }
  }
}

struct Lookup {
  std::u16string Name;
  bool NullName;
  const EFI_GUID *Guid;
  std::uint32_t DataSize;
  bool NullData;
  bool NullDataSize;
};

// Turns a decoded lookup into real arguments. Names and GUIDs taken from the reference records
// make hits likely, which random bytes would seldom give. Pick is reduced modulo the number of
// candidates; without any candidate, the literal name or the vendor GUID is used.
Lookup Resolve(const StoreLookup &L, const RefStore &Ref) {
  Lookup Out{L.Literal, L.Name == NameChoice::Null, nullptr, L.DataSize, L.NullData, L.NullDataSize};
  std::vector<const RefRecord *> Names, Guids;
  for (auto &R : Ref.Records) {
    if (R.Kind == NAME_RECORD) {
      Names.push_back(&R);
    } else if (R.Kind == GUID_RECORD) {
      Guids.push_back(&R);
    }
  }
  if (L.Name == NameChoice::FromStore && !Names.empty()) {
    Out.Name = Ref.Name(*Names[L.Pick % Names.size()]);
  }
  // Out.Guid may point here, so a result is good just until the next Resolve on this thread that
  // picks a GUID from the store. Callers finish one lookup before resolving the next. The GUID is
  // copied out because its record may sit at any alignment.
  static thread_local EFI_GUID Picked;
  switch (L.Guid) {
    case GuidChoice::Vendor:
      Out.Guid = &gConfigVendorGuid;
      break;
    case GuidChoice::FromStore:
      Out.Guid = &gConfigVendorGuid;
      if (!Guids.empty()) {
        std::memcpy(&Picked, Ref.Data + Guids[L.Pick % Guids.size()]->Offset + 6, 16);
        Out.Guid = &Picked;
      }
      break;
    case GuidChoice::Other:
      Out.Guid = &kOtherGuid;
      break;
    case GuidChoice::Null:
      break;
  }
  return Out;
}

// Checks one read's outcome; Status and the buffer as the call left them.
void CheckRead(EFI_STATUS Status, const Lookup &L, std::uint32_t DataSize, const std::uint8_t *Data,
               const std::uint8_t *Source, std::size_t SourceRoom) {
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL || Status == EFI_NOT_FOUND ||
                 Status == EFI_INVALID_PARAMETER || Status == EFI_CRC_ERROR || Status == EFI_OUT_OF_RESOURCES,
             "a read returned an undocumented status");
  // After a failure nothing counts as written, so the whole buffer must still hold the fill
  // pattern.
  std::uint32_t Written = Status == EFI_SUCCESS ? DataSize : 0;
  FUZZ_CHECK(Data == nullptr || StillFilled(Data, Written, L.DataSize),
             "a read wrote the buffer beyond the value, or on failure");
  // The call was given no DataSize, so the caller's local copy says nothing about the result and
  // the checks below do not apply.
  if (L.NullDataSize) {
    FUZZ_CHECK(EFI_ERROR(Status), "a read succeeded without a DataSize");
    return;
  }
  if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(Data != nullptr && DataSize <= L.DataSize, "a read reported more bytes than the buffer held");
    // RunPpi passes no Source, because the record copy behind a PPI answer is not known there; it
    // compares the bytes with the reference answer instead.
    if (Source != nullptr) {
      FUZZ_CHECK(DataSize <= SourceRoom && std::memcmp(Data, Source, DataSize) == 0,
                 "a read copied other bytes than the value's, or from past its record");
    }
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    FUZZ_CHECK(DataSize > L.DataSize, "EFI_BUFFER_TOO_SMALL for a value that fits");
  } else {
    FUZZ_CHECK(DataSize == L.DataSize, "a failed read changed DataSize");
  }
}

std::uint8_t *NewBuffer(const Lookup &L) {
  if (L.NullData) {
    return nullptr;
  }
  // The buffer is exactly as large as the size handed in, so a write past it leaves the
  // allocation. A size of 0 still gets one byte, because malloc(0) may return null and that would
  // turn the call into the null-buffer case. The caller frees it.
  auto *Data = static_cast<std::uint8_t *>(std::malloc(L.DataSize == 0 ? 1 : L.DataSize));
  std::memset(Data, kBufferFill, L.DataSize);
  return Data;
}

// Sums the blocks from index From on. A caller that notes the block count before a call gets what
// that call alone allocated.
std::size_t PoolSpent(const ExactPool &Pool, std::size_t From) {
  std::size_t Sum = 0;
  for (std::size_t I = From; I < Pool.Blocks().size(); ++I) {
    Sum += Pool.Blocks()[I].Size;
  }
  return Sum;
}

// The context comes first, before the region is even looked at.
std::size_t MandatedPool(const RefStore &Ref) {
  std::size_t Sum = sizeof(CONFIG_STORE);
  for (auto &R : Ref.Records) {
    Sum += sizeof(STORE_LIST_NODE) + R.Length;
  }
  return Sum;
}

// Looks at every call logged so far, so it also notices a heap that ran out without an injected
// fault.
bool PoolRanOut(const host::Foundation &Pei) {
  for (auto &C : Pei.Calls()) {
    if (C.Which == host::Service::AllocatePool && EFI_ERROR(C.Status)) {
      return true;
    }
  }
  return false;
}

// The parse the inspector shows is the reader's own: the same status (once the
// reader has its context), where the records begin, then one event that ends
// it; and, over a store that opened, one record reported kept for every record
// the lists hold or the pool could not take (the observing parse asks none).
void CheckObservedParse(const Region &R, EFI_STATUS Open, const CONFIG_STORE *Store) {
  struct Seen {
    unsigned Events = 0, Ends = 0, Kept = 0;
    bool BeginFirst = true, EndLast = true;
  } S;
  const EFI_STATUS Observed = ObserveConfigStore(
      R.Base, R.Size,
      [](VOID *Context, CONFIG_STORE_EVENT Event, UINT64, UINT8, UINT32) {
        Seen &Into = *static_cast<Seen *>(Context);
        // Evaluated before Ends is raised, so the ending event itself passes and any event after
        // it clears the flag.
        Into.EndLast = Into.EndLast && Into.Ends == 0;
        if (Into.Events++ == 0) Into.BeginFirst = Event == StoreRecordsBegin || Event == StoreNoHeaderLength;
        Into.Kept += Event == StoreRecordKept;
        // Relies on the enumeration's order: StoreEndMarker and the values after it must be the
        // events that end a parse. An event added there for another purpose would break the count.
        Into.Ends += Event >= StoreEndMarker;
      },
      &S);
  FUZZ_CHECK(Observed == Open, "the observed parse's status differs from the reader's");
  if (R.Base == 0 || R.Size == 0) {
    FUZZ_CHECK(S.Events == 0, "the observed parse reported a region of base or size 0");
    return;
  }
  FUZZ_CHECK(S.BeginFirst && S.Ends == 1 && S.EndLast, "the observed parse is not a beginning, records, one end");
  if (Store != nullptr) {
    // Starts from the records left out for lack of pool: the observing parse allocates nothing and
    // so reports those as kept too.
    unsigned Held = Store->RecordsLeftOut;
    for (const STORE_LIST_LINK *Head : {&Store->GuidList, &Store->NameList, &Store->ValueList}) {
      for (const STORE_LIST_LINK *L = Head->ForwardLink; L != Head; L = L->ForwardLink) ++Held;
    }
    FUZZ_CHECK(S.Kept == Held, "the observed parse kept other records than the reader's lists hold");
  }
}

void RunReader(const StoreInput &P, const Region &R, host::Foundation &Pei, ExactPool &Pool) {
  const bool Faulty = !P.PoolFaults.empty();
  // A recognisable non-null value that is never dereferenced. It shows whether a failed open wrote
  // to the caller's pointer, even if it wrote null.
  CONFIG_STORE *const Untouched = reinterpret_cast<CONFIG_STORE *>(&Pei);
  CONFIG_STORE *Store = Untouched;
  EFI_STATUS Open = OpenConfigStore(R.Base, R.Size, &Store);
  FUZZ_CHECK(
      Open == EFI_SUCCESS || Open == EFI_INVALID_PARAMETER || Open == EFI_CRC_ERROR || Open == EFI_OUT_OF_RESOURCES,
      "OpenConfigStore returned an undocumented status");
  // The context is allocated before the region is looked at.
  bool ContextFailed = !Pei.Calls().empty() && Pei.Calls().front().Which == host::Service::AllocatePool &&
                       EFI_ERROR(Pei.Calls().front().Status);
  // A failed context allocation takes precedence over the bad region, since the context is asked
  // for first.
  if ((R.Base == 0 || R.Size == 0) && !ContextFailed) {
    FUZZ_CHECK(Open == EFI_INVALID_PARAMETER, "a region of base or size 0 opened");
  }
  if (Open == EFI_OUT_OF_RESOURCES) {
    FUZZ_CHECK(ContextFailed, "EFI_OUT_OF_RESOURCES though the context was allocated");
  }
  if (EFI_ERROR(Open)) {
    FUZZ_CHECK(Store == Untouched, "a failed open wrote *Store");
  } else {
    FUZZ_CHECK(Store != nullptr && Pool.Holding(Store, sizeof(CONFIG_STORE)) != nullptr,
               "an open store outside pool memory");
    FUZZ_CHECK(Store->Base == R.Base && Store->Size == R.Size, "an open store does not record its region");
    // Each failed node or copy leaves exactly one record out (a failed node asks for no copy).
    unsigned Failed = 0;
    for (auto &C : Pei.Calls()) {
      Failed += C.Which == host::Service::AllocatePool && EFI_ERROR(C.Status) ? 1 : 0;
    }
    FUZZ_CHECK(Store->RecordsLeftOut == Failed, "an open store does not count the records left out for lack of pool");
  }
  // An injected fault rules out exact comparison even if it never fired, and PoolRanOut adds the
  // case of a genuinely full heap.
  const bool Exact = R.Ref.Sound && !Faulty && !PoolRanOut(Pei);
  if (Exact) {
    FUZZ_CHECK(Open == R.Ref.Status, "OpenConfigStore's status differs from the reference parse");
    // Holds for a failed open as well, since PEI pool is not given back: a store that ends in
    // EFI_CRC_ERROR has still spent the context and the records before the bad one.
    FUZZ_CHECK(PoolSpent(Pool, 0) == MandatedPool(R.Ref),
               "the open spent other pool than the context, one node and one copy per live record");
  }
  if (EFI_ERROR(Open)) {
    // Without a context the reader stopped before parsing, while the observing parse needs no pool
    // and would go on, so the two statuses could not be compared.
    if (!ContextFailed) CheckObservedParse(R, Open, nullptr);
    return;
  }
  CheckListsAgainst(Pool, Store, R.Ref, Exact);
  CheckObservedParse(R, Open, Store);

  for (auto &SL : P.Lookups) {
    Lookup L = Resolve(SL, R.Ref);
    const char16_t *Name = L.NullName ? nullptr : L.Name.c_str();
    VOID *Value = nullptr;
    EFI_STATUS Find = FindConfigValue(Store, Name, L.Guid, &Value);
    FUZZ_CHECK(Find == EFI_SUCCESS || Find == EFI_NOT_FOUND || Find == EFI_INVALID_PARAMETER,
               "FindConfigValue returned an undocumented status");
    const std::uint8_t *Source = nullptr;
    std::size_t Room = 0;
    if (Find == EFI_SUCCESS) {
      auto Values = CheckList(Pool, &Store->ValueList, VALUE_RECORD);
      bool Listed = false;
      for (auto *C : Values) {
        // Compares addresses, not contents: the answer must be one of the list's own copies, not
        // an equal duplicate elsewhere.
        Listed = Listed || C == Value;
      }
      FUZZ_CHECK(Listed, "FindConfigValue's answer is not a copy in the value list");
      auto *Copy = static_cast<const std::uint8_t *>(Value);
      const ExactPool::Block *Block = Pool.Holding(Copy, 12);
      FUZZ_CHECK(Block != nullptr, "a value copy shorter than its fields");
      std::uint32_t Attributes;
      std::memcpy(&Attributes, Copy + 8, 4);
      std::size_t At = (Attributes & VALUE_SCALE_MASK) ? 16 : 12;
      std::size_t Held = Block->Size - static_cast<std::size_t>(Copy - Block->Data);
      Source = Copy + At;
      // The bytes of the block left behind the value's fields. A 20-byte unscaled copy leaves 20 -
      // 12 = 8, and CheckRead refuses a read that reports more. The comparison keeps the
      // subtraction from wrapping for a copy shorter than its fields.
      Room = Held > At ? Held - At : 0;
    }

    std::uint8_t *Data = NewBuffer(L);
    std::uint32_t DataSize = L.DataSize;
    EFI_STATUS Read = ReadConfigValue(Store, Name, L.Guid, L.NullDataSize ? nullptr : &DataSize, Data);
    // Skipped for a null DataSize, where the read may refuse its arguments before it looks
    // anything up.
    if (Find != EFI_SUCCESS && !L.NullDataSize) {
      FUZZ_CHECK(Read == Find, "ReadConfigValue did not pass on FindConfigValue's error");
    }
    CheckRead(Read, L, DataSize, Data, Source, Room);
    if (Exact && !L.NullDataSize) {
      RefAnswer Want = ReferenceRead(R.Ref, Name, L.Guid, L.DataSize, L.NullData);
      FUZZ_CHECK(Read == Want.Status, "ReadConfigValue's status differs from the reference");
      if (Read == EFI_SUCCESS || Read == EFI_BUFFER_TOO_SMALL) {
        FUZZ_CHECK(DataSize == Want.Length, "ReadConfigValue's DataSize differs from the reference");
      }
      if (Read == EFI_SUCCESS) {
        FUZZ_CHECK(Bytes(Data, Data + DataSize) == Want.Value, "ReadConfigValue's bytes differ from the reference");
      }
    }
    std::free(Data);
  }
  FUZZ_CHECK(CloseConfigStore(Store) == EFI_SUCCESS, "CloseConfigStore refused an open store");
  FUZZ_CHECK(CloseConfigStore(nullptr) == EFI_INVALID_PARAMETER, "CloseConfigStore accepted a null store");
}

void RunPpi(const StoreInput &P, const Region &Primary, const Region &Fallback, host::Foundation &Pei,
            ExactPool &Pool) {
  // Mind the argument order: the fallback store comes first here, while RunPpi itself takes the
  // primary first.
  EFI_STATUS Install = InstallConfigPpi(Fallback.Base, Fallback.Size, Primary.Base, Primary.Size);
  if (EFI_ERROR(Install)) {
    FUZZ_CHECK(Install == EFI_OUT_OF_RESOURCES && Pei.Ppis().empty(), "InstallConfigPpi failed otherwise");
    return;
  }
  const auto *Installed = Pei.FindPpi(gConfigPpiGuid);
  FUZZ_CHECK(Installed != nullptr && Installed->Flags == 0x80000010U, "the configuration PPI is not installed");
  auto *Ppi = static_cast<CONFIG_PPI *>(Installed->Ppi);
  // Steps back from the interface handed out to the instance that contains it, which holds the two
  // regions checked below.
  auto *Instance = BASE_CR(Ppi, CONFIG_PPI_INSTANCE, Ppi);
  FUZZ_CHECK(Pool.Holding(Instance, sizeof(*Instance)) != nullptr, "the PPI instance outside pool memory");
  FUZZ_CHECK(Instance->Signature == CONFIG_PPI_SIGNATURE && Instance->PrimaryBase == Primary.Base &&
                 Instance->PrimarySize == Primary.Size && Instance->FallbackBase == Fallback.Base &&
                 Instance->FallbackSize == Fallback.Size,
             "the PPI instance does not hold the two stores");
  const bool Exact = P.PoolFaults.empty() && Primary.Ref.Sound && Fallback.Ref.Sound;
  for (auto &SL : P.Lookups) {
    Lookup L = Resolve(SL, Primary.Ref);
    // GetConfigValue takes no GUID, so the input's choice is overridden and the reference looks
    // under the vendor GUID too.
    L.Guid = &gConfigVendorGuid;
    const char16_t *Name = L.NullName ? nullptr : L.Name.c_str();
    std::uint8_t *Data = NewBuffer(L);
    std::uint32_t DataSize = L.DataSize;
    std::size_t PoolBefore = Pool.Blocks().size();
    std::size_t CallsBefore = Pei.Calls().size();
    EFI_STATUS Status = Ppi->GetConfigValue(nullptr, Ppi, Name, L.NullDataSize ? nullptr : &DataSize, Data);
    CheckRead(Status, L, DataSize, Data, nullptr, 0);
    if (Status == EFI_OUT_OF_RESOURCES) {
      bool PoolFailed = false;
      for (std::size_t I = CallsBefore; I < Pei.Calls().size(); ++I) {
        PoolFailed |= Pei.Calls()[I].Which == host::Service::AllocatePool && EFI_ERROR(Pei.Calls()[I].Status);
      }
      FUZZ_CHECK(PoolFailed, "GetConfigValue answered EFI_OUT_OF_RESOURCES with pool to spare");
    }
    // PoolRanOut covers the whole run, so once the heap is exhausted no later lookup is compared
    // exactly either.
    if (Exact && !PoolRanOut(Pei) && !L.NullDataSize) {
      auto Answer = [&](const Region &R) -> RefAnswer {
        if (R.Ref.Status != EFI_SUCCESS) {
          return {R.Ref.Status, {}};
        }
        return ReferenceRead(R.Ref, Name, L.Guid, L.DataSize, L.NullData);
      };
      RefAnswer Want = Answer(Primary);
      std::size_t Spent = MandatedPool(Primary.Ref);
      // The fallback answers for any primary failure except a buffer that is too small, which
      // already proves the value exists there. That includes a primary that did not open. Both
      // stores' pool is then due, and it is due again for each lookup, because every call opens
      // its stores anew.
      if (Want.Status != EFI_SUCCESS && Want.Status != EFI_BUFFER_TOO_SMALL) {
        Want = Answer(Fallback);
        Spent += MandatedPool(Fallback.Ref);
      }
      FUZZ_CHECK(Status == Want.Status, "GetConfigValue's status differs from primary-then-fallback");
      if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
        FUZZ_CHECK(DataSize == Want.Length, "GetConfigValue's DataSize differs from the reference");
      }
      if (Status == EFI_SUCCESS) {
        FUZZ_CHECK(Bytes(Data, Data + DataSize) == Want.Value, "GetConfigValue's bytes differ from the reference");
      }
      FUZZ_CHECK(PoolSpent(Pool, PoolBefore) == Spent,
                 "a lookup spent other pool than the stores' contexts, nodes and copies");
    }
    std::free(Data);
  }
}

}  // namespace

// The inverse of DecodeStoreInput; the two must change together. In the first byte, bit 0 is set
// when the store is not against the top: that with ZeroFill, size choice 0 and ThroughPpi gives
// 0x23. The decoder reduces counts, so only up to 3 faults, 7 lookups and 23 characters per name
// survive the round trip.
Bytes EncodeStoreInput(const StoreInput &P, std::span<const std::uint8_t> Store) {
  InputWriter W;
  W.U8(static_cast<std::uint8_t>((P.AgainstTop ? 0 : 1) | (P.ZeroFill ? 2 : 0) |
                                 (static_cast<std::uint8_t>(P.Size) << 2) | (P.BaseZero ? 0x10 : 0) |
                                 (P.ThroughPpi ? 0x20 : 0)));
  W.U32(P.RawSize).U16(P.PrimaryBytes);
  W.U8(static_cast<std::uint8_t>(P.PoolFaults.size()));
  for (auto Nth : P.PoolFaults) {
    // Stored less one, as the decoder adds it back: 1 to 64 travel as 0 to 63.
    W.U8(static_cast<std::uint8_t>(Nth - 1));
  }
  W.U8(static_cast<std::uint8_t>(P.Lookups.size()));
  for (auto &L : P.Lookups) {
    W.U8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(L.Name) | (static_cast<std::uint8_t>(L.Guid) << 2) |
                                   (L.NullData ? 0x10 : 0) | (L.NullDataSize ? 0x20 : 0)));
    W.U8(L.Pick).U16(L.DataSize).U8(static_cast<std::uint8_t>(L.Literal.size()));
    for (char16_t C : L.Literal) {
      W.U16(static_cast<std::uint16_t>(C));
    }
  }
  W.Append(Store);
  return W.Data();
}

// Choices and counts are masked or reduced modulo their range, so arbitrary bytes decode to usable
// settings. The fields must be read in the order they were written, and what remains in the reader
// afterwards is the store itself.
void DecodeStoreInput(InputReader &In, StoreInput &P) {
  P.PoolFaults.clear();
  P.Lookups.clear();
  std::uint8_t Flags = In.U8();
  P.AgainstTop = !(Flags & 1);
  P.ZeroFill = Flags & 2;
  P.Size = static_cast<StoreSizeChoice>((Flags >> 2) & 3);
  P.BaseZero = Flags & 0x10;
  P.ThroughPpi = Flags & 0x20;
  P.RawSize = In.U32();
  P.PrimaryBytes = In.U16();
  unsigned Faults = In.U8() % 4;
  for (unsigned I = 0; I < Faults; ++I) {
    P.PoolFaults.push_back(static_cast<std::uint8_t>(In.U8() % 64 + 1));
  }
  unsigned Lookups = In.U8() % 8;
  for (unsigned I = 0; I < Lookups; ++I) {
    StoreLookup L;
    std::uint8_t Kind = In.U8();
    // Two bits can hold four values but there are three name choices, so 3 folds back to 0.
    L.Name = static_cast<NameChoice>((Kind & 3) % 3);
    L.Guid = static_cast<GuidChoice>((Kind >> 2) & 3);
    L.NullData = Kind & 0x10;
    L.NullDataSize = Kind & 0x20;
    L.Pick = In.U8();
    L.DataSize = In.U16();
    unsigned Length = In.U8() % 24;
    for (unsigned C = 0; C < Length; ++C) {
      L.Literal.push_back(static_cast<char16_t>(In.U16()));
    }
    P.Lookups.push_back(L);
  }
}

void RunConfigStore(std::span<const std::uint8_t> Input) {
  InputReader In(Input);
  StoreInput P;
  DecodeStoreInput(In, P);
  auto Store = In.Rest();
  constexpr std::size_t kMaxStore = 0x1E000;
  // With the cap, even the longest store leaves 0x2000 bytes of the larger window free.
  if (Store.size() > kMaxStore) {
    Store = Store.first(kMaxStore);
  }

  // A store of up to 0xF000 bytes gets the 64 KiB window, and one byte more moves it to 128 KiB.
  const std::uint32_t WindowSize = Store.size() + 0x1000 <= 0x10000 ? 0x10000 : 0x20000;
  const std::uint32_t WindowBase = static_cast<std::uint32_t>(FLASH_WINDOW_END - WindowSize);
  // Against the top, the store's last byte is the window's: an overrun meets the guard page.
  std::uint32_t Offset = P.AgainstTop ? static_cast<std::uint32_t>(WindowSize - Store.size()) : 0;
  // Placed against the top, an empty store would begin at the window's very end. Sixteen bytes
  // lower its base is inside the window, and a size that runs to the top then covers 16 bytes of
  // fill.
  if (Store.empty()) {
    Offset = WindowSize - 16;
  }
  // The regions' reference parses keep pointers into this mapping, so it has to stay alive until
  // the checks are done.
  const auto Image = MapBytes(Store, Offset, WindowSize, P.ZeroFill ? 0x00 : 0xFF);

  auto MakeRegion = [&](std::uint32_t At, std::size_t Length) {
    std::uint32_t Base = P.BaseZero ? 0 : WindowBase + At;
    std::uint32_t Size = static_cast<std::uint32_t>(Length);
    switch (P.Size) {
      case StoreSizeChoice::InputBytes:
        break;
      case StoreSizeChoice::Raw:
        Size = P.RawSize;
        break;
      case StoreSizeChoice::ToTop:
        Size = static_cast<std::uint32_t>(FLASH_WINDOW_END - (WindowBase + At));
        break;
      case StoreSizeChoice::Zero:
        Size = 0;
        break;
    }
    // The sum is 64-bit because RawSize is arbitrary: 0xFFFF0000 + 0xFFFFFFFF would wrap to
    // 0xFFFEFFFF in 32 bits and seem to lie inside. A region that is not inside gets a null
    // pointer, which ReferenceParse never reads.
    bool Inside = Base >= WindowBase && static_cast<std::uint64_t>(Base) + Size <= FLASH_WINDOW_END;
    return Region{Base, Size,
                  ReferenceParse(Base, Inside ? Image.data() + (Base - WindowBase) : nullptr, Size, Inside)};
  };

  host::FoundationConfig Config;
  Config.HeapSize = 1u << 20;
  host::Foundation &Pei = ReusedFoundation(2, Config);
  Pei.Activate();
  // Set up before the module runs, so that even its first allocation, the store's context, can be
  // made to fail.
  for (auto Nth : P.PoolFaults) {
    Pei.InjectFault(host::Service::AllocatePool, Nth, EFI_OUT_OF_RESOURCES);
  }
  ExactPool Pool(Pei);

  if (!P.ThroughPpi) {
    RunReader(P, MakeRegion(Offset, Store.size()), Pei, Pool);
  } else {
    // The primary store is the first PrimaryBytes bytes, the fallback the rest.
    std::size_t Split = Store.empty() ? 0 : P.PrimaryBytes % (Store.size() + 1);
    // The modulus of size + 1 lets the split fall anywhere, including all or nothing for the
    // primary. With 100 store bytes and PrimaryBytes 250, 250 % 101 = 48 go to the primary and 52
    // to the fallback.
    Region Primary = MakeRegion(Offset, Split);
    Region Fallback = MakeRegion(Offset + static_cast<std::uint32_t>(Split), Store.size() - Split);
    RunPpi(P, Primary, Fallback, Pei, Pool);
  }
  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the lookups");
}

}  // namespace portolan::fuzz
