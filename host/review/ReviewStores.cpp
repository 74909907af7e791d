// Configuration stores as the module's reader walks them, with what the reader
// passes over silently (checksums, dangling indexes) called out.
#include <map>
#include <set>

#include "ConfigStore.h"
#include "foundation/Foundation.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "review/ImageBytes.h"
#include "run/Run.h"

namespace portolan::inspect {
namespace {

using run::HexText;

std::string Offset(std::uint32_t O) { return "+" + HexText(O, 4); }

// A value record with its indexes, listed or not, for the references the
// reader resolves by index.
struct ValueRef {
  std::uint32_t Offset;
  std::uint16_t GuidIndex, NameIndex;
  std::optional<std::size_t> Listed;  // in StoreInfo::Records
};

// One parse of a store, as the reader makes it, and what it has met so far.
struct StoreParse {
  const ImageBytes &Img;
  StoreInfo &S;
  Collector &C;
  std::string Region;
  std::uint64_t Base = 0;
  std::uint32_t Size = 0;                                           // of the region inside the image
  std::map<std::uint16_t, std::uint32_t> GuidIndexes, NameIndexes;  // first record per index
  std::set<std::pair<std::uint16_t, std::uint16_t>> Pairs;
  std::vector<ValueRef> Values;
  bool VendorSeen = false;
};

void FailOpen(StoreParse &P, const char *Code, const std::string &Why, const std::string &End) {
  P.C.Add(Level::Error, Code, Addr(P.S.Base), P.Region, Why, &P.S.Verdict);
  P.S.End = End;
  P.S.Opens = false;
}

// The region's size as the reader reads it: a byte outside the window counts
// as lying past the region's end, so a region that starts inside the image is
// read up to the image's end. False when the store does not open at all.
bool ReadableRegion(StoreParse &P) {
  StoreInfo &S = P.S;
  if (S.Base == 0 || S.Size == 0) {
    FailOpen(P, "store-region-zero", "region base or size is 0: opening it fails with EFI_INVALID_PARAMETER",
             "not opened");
    return false;
  }
  P.Size = S.Size;
  if (!P.Img.Has(S.Base, S.Size)) {
    if (!P.Img.Has(S.Base, 1)) {
      FailOpen(P, "store-outside-image", "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) + " leaves the image",
               "not opened");
      return false;
    }
    P.Size = static_cast<std::uint32_t>(P.Img.End() - S.Base);
    P.C.Add(Level::Error, "store-past-image", Addr(S.Base), P.Region,
            "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) +
                " runs past the image: the reader stops at the image's end",
            &S.Verdict);
  }
  if (P.Size < 4) {
    FailOpen(P, "store-too-small",
             "region of " + std::to_string(P.Size) + " bytes cannot hold the header's HeaderLength", "not opened");
    return false;
  }
  return true;
}

// HeaderLength, where the records begin, and the header's checksum.
void ReviewHeader(StoreParse &P) {
  StoreInfo &S = P.S;
  S.HeaderLength = *P.Img.U16(P.Base + 2);
  if (*S.HeaderLength < STORE_HEADER_SIZE) {
    P.C.Add(Level::Warning, "store-header-length", Addr(S.Base), P.Region,
            "HeaderLength " + std::to_string(*S.HeaderLength) + " is below the 20-byte header", &S.Verdict);
  }
  if (*S.HeaderLength < 2 || *S.HeaderLength > P.Size) return;
  std::uint8_t Sum = 0;
  for (std::uint32_t I = 1; I < *S.HeaderLength; ++I) Sum = static_cast<std::uint8_t>(Sum + *P.Img.U8(P.Base + I));
  S.HeaderChecksumOk = Sum == 0;
  S.HeaderChecksum = *P.Img.U8(P.Base + 1);
  S.HeaderChecksumExpected = static_cast<std::uint8_t>(S.HeaderChecksum - Sum);
  if (!*S.HeaderChecksumOk) {
    P.C.Add(Level::Warning, "store-header-checksum", Addr(S.Base), P.Region,
            "header checksum is wrong: " + HexText(S.HeaderChecksum, 2) + ", expected " +
                HexText(S.HeaderChecksumExpected, 2) + " (the reader does not test it)",
            &S.Verdict);
  }
}

std::string RecordRegion(const StoreParse &P, const RecordInfo &Rec) {
  return P.Region + " record " + Offset(Rec.Offset);
}

// Lists the record (up to the cap) and counts what the reader keeps of it.
void ListRecord(StoreParse &P, const RecordInfo &Rec) {
  StoreInfo &S = P.S;
  S.Verdict = std::max(S.Verdict, Rec.Verdict);
  if (Rec.Kept) S.KeptLengths.push_back(Rec.Length);
  if (Rec.GuidIndex) {
    P.Values.push_back(ValueRef{Rec.Offset, *Rec.GuidIndex, *Rec.NameIndex,
                                S.Records.size() < kListedRecords ? std::optional(S.Records.size()) : std::nullopt});
  }
  if (S.Records.size() < kListedRecords) {
    S.Records.push_back(Rec);
  } else {
    ++S.RecordsNotListed;
  }
}

// The reader's own failures: the store does not open, and lookups go on to
// the fallback store.
void FailRecord(StoreParse &P, RecordInfo &Rec, const char *Code, const std::string &Why) {
  P.C.Add(Level::Error, Code, Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          Why + ": opening the store fails with EFI_CRC_ERROR", &Rec.Verdict);
  ListRecord(P, Rec);
  P.S.Opens = false;
  P.S.End = "fails at " + Offset(Rec.Offset);
}

// Rec.Size and Rec.Length by the reader's rules. False, the record failed,
// when the fields that decide the length lie past the region's end.
bool ReadRecordLength(StoreParse &P, RecordInfo &Rec, std::uint32_t Room) {
  const std::uint64_t At = P.Base + Rec.Offset;
  const std::uint8_t ShortSkip = STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED | STORE_TYPE_SHORT_SKIP;
  if ((Rec.Type & ShortSkip) == ShortSkip) {
    Rec.Length = 4;
    if (Room >= 4) Rec.Size = *P.Img.U16(At + 2);
    return true;
  }
  if (Room < sizeof(STORE_RECORD_HEADER)) {
    FailRecord(P, Rec, "record-header-past-end", "record header runs past the region's end");
    return false;
  }
  Rec.Size = *P.Img.U16(At + 2);
  if (Rec.Kind != VALUE_RECORD) {
    Rec.Length = Rec.Size;
  } else if (Rec.Size < STORE_VALUE_DATA_OFFSET) {
    Rec.Length = 0;
  } else if (Room < STORE_VALUE_DATA_OFFSET) {
    FailRecord(P, Rec, "record-header-past-end", "value record's Attributes run past the region's end");
    return false;
  } else {
    const std::uint32_t Attributes = *P.Img.U32(At + 8);
    const unsigned Scale = (Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
    Rec.Length = (Rec.Size - STORE_VALUE_DATA_OFFSET) * (1u << (4 * Scale)) + STORE_VALUE_DATA_OFFSET;
  }
  return true;
}

// The record's checksum over its Size bytes, which the reader never tests.
void ReviewRecordChecksum(StoreParse &P, RecordInfo &Rec, std::uint32_t Room) {
  const std::uint64_t At = P.Base + Rec.Offset;
  const std::uint8_t ShortSkip = STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED | STORE_TYPE_SHORT_SKIP;
  if (Rec.Size < 1 || Rec.Size > Room || (Rec.Type & ShortSkip) == ShortSkip) {
    Rec.ChecksumOk = true;  // nothing to sum
    return;
  }
  std::uint8_t Sum = 0;
  for (std::uint32_t I = 1; I < Rec.Size; ++I) Sum = static_cast<std::uint8_t>(Sum + *P.Img.U8(At + I));
  Rec.ChecksumOk = Sum == 0;
  Rec.Checksum = *P.Img.U8(At + 1);
  Rec.ChecksumExpected = static_cast<std::uint8_t>(Rec.Checksum - Sum);
  if (!Rec.ChecksumOk) {
    P.C.Add(Level::Warning, "record-checksum", Addr(At), RecordRegion(P, Rec),
            "record checksum is wrong: " + HexText(Rec.Checksum, 2) + ", expected " + HexText(Rec.ChecksumExpected, 2) +
                " (the reader does not test it)",
            &Rec.Verdict);
  }
}

// A live record too short for its own fields is left out of the lists; the
// parse goes on.
void LeaveOut(StoreParse &P, RecordInfo &Rec, const std::string &Why) {
  P.C.Add(Level::Warning, "record-left-out", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          Why + ": the reader leaves it out", &Rec.Verdict);
}

void WarnIndexNone(StoreParse &P, RecordInfo &Rec, const char *Kind) {
  if (*Rec.Index != STORE_INDEX_NONE) return;
  P.C.Add(Level::Warning, "record-index-none", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          std::string(Kind) + " record with index 0xFFFF: no value can refer to it", &Rec.Verdict);
}

void ReadGuidRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  if (Rec.Length < sizeof(STORE_GUID_RECORD)) {
    LeaveOut(P, Rec, "GUID record of " + std::to_string(Rec.Length) + " bytes is shorter than its 22-byte fields");
    return;
  }
  Rec.Index = *P.Img.U16(At + 4);
  Rec.Guid = *P.Img.Guid(At + 6);
  if (guid::SameGuid(*Rec.Guid, gConfigVendorGuid)) P.VendorSeen = true;
  Rec.Kept = true;
  WarnIndexNone(P, Rec, "GUID");
  P.GuidIndexes.emplace(*Rec.Index, Rec.Offset);
}

void ReadNameRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  std::u16string Name;
  bool Terminated = false;
  for (std::uint32_t I = sizeof(STORE_NAME_RECORD); I + 2 <= Rec.Length; I += 2) {
    const char16_t Ch = *P.Img.U16(At + I);
    if (Ch == 0) {
      Terminated = true;
      break;
    }
    Name.push_back(Ch);
  }
  if (!Terminated) {
    LeaveOut(P, Rec, "name record without a terminating 0x0000 inside it");
    return;
  }
  Rec.Index = *P.Img.U16(At + 4);
  Rec.Name = Name;
  Rec.Kept = true;
  WarnIndexNone(P, Rec, "name");
  P.NameIndexes.emplace(*Rec.Index, Rec.Offset);
}

void ReadValueRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  const std::uint32_t Attributes = *P.Img.U32(At + 8);
  const unsigned Scale = (Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
  std::uint32_t DataAt = STORE_VALUE_DATA_OFFSET;
  std::optional<std::uint32_t> Length;
  if (Scale == 0) {
    Length = Rec.Size - STORE_VALUE_DATA_OFFSET;
  } else if (Rec.Length < STORE_VALUE_SCALED_DATA_OFFSET) {
    LeaveOut(P, Rec, "scaled value record too short for its DataLength");
  } else {
    DataAt = STORE_VALUE_SCALED_DATA_OFFSET;
    const std::uint32_t Declared = *P.Img.U32(At + 12);
    if (Declared > Rec.Length - DataAt) {
      LeaveOut(P, Rec,
               "DataLength " + std::to_string(Declared) + " runs past the record's " + std::to_string(Rec.Length) +
                   " bytes");
    } else {
      Length = Declared;
    }
  }
  if (!Length) return;
  Rec.Kept = true;
  Rec.GuidIndex = *P.Img.U16(At + 4);
  Rec.NameIndex = *P.Img.U16(At + 6);
  Rec.ValueLength = *Length;
  if (*Length <= 4096) {
    auto Data = P.Img.Span(At + DataAt, *Length);
    Rec.Value = std::vector<std::uint8_t>(Data->begin(), Data->end());
  }
  if (!P.Pairs.emplace(*Rec.GuidIndex, *Rec.NameIndex).second) {
    P.C.Add(Level::Info, "record-value-repeated", Addr(At), RecordRegion(P, Rec),
            "a second live value for the same GUID and name; the earlier one answers", &Rec.Verdict);
  }
}

// The fields of a live record that lies wholly in the region, and whether the
// reader keeps it.
void ReadLiveRecord(StoreParse &P, RecordInfo &Rec) {
  if (Rec.Kind == GUID_RECORD) {
    ReadGuidRecord(P, Rec);
  } else if (Rec.Kind == NAME_RECORD) {
    ReadNameRecord(P, Rec);
  } else {
    ReadValueRecord(P, Rec);
  }
  // The reader copies each record it keeps into one pool allocation.
  if (Rec.Kept && Rec.Length > host::kMaxPoolAllocation) {
    P.C.Add(Level::Warning, "record-over-pool-allocation", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
            "record of " + std::to_string(Rec.Length) + " bytes is larger than one pool allocation can hold (" +
                std::to_string(host::kMaxPoolAllocation) +
                " bytes: a pool HOB's HobLength is 16 bits): the reader leaves it out, and no lookup can answer "
                "from it",
            &Rec.Verdict);
  }
}

// Reads the records from HeaderLength on, as the reader steps through them,
// until the region's end, the end marker or a record the reader fails on.
void ReadRecords(StoreParse &P) {
  StoreInfo &S = P.S;
  std::uint64_t At = *S.HeaderLength;
  while (true) {
    if (At >= P.Size) {
      S.End = "region end at " + Offset(static_cast<std::uint32_t>(At));
      return;
    }
    RecordInfo Rec;
    Rec.Offset = static_cast<std::uint32_t>(At);
    Rec.Type = *P.Img.U8(P.Base + At);
    if (Rec.Type == STORE_END_TYPE) {
      S.End = "end marker at " + Offset(Rec.Offset);
      return;
    }
    const std::uint32_t Room = P.Size - Rec.Offset;
    Rec.Live = (Rec.Type & STORE_TYPE_LIVE) && !(Rec.Type & STORE_TYPE_SUPERSEDED);
    Rec.Kind = Rec.Live ? Rec.Type & STORE_TYPE_KIND_MASK : 0;
    if (!ReadRecordLength(P, Rec, Room)) return;
    if (Rec.Length == 0) {
      FailRecord(P, Rec, "record-length-zero", "record length is 0");
      return;
    }
    ReviewRecordChecksum(P, Rec, Room);
    if (Rec.Kind == 0) {
      if (Rec.Length > Room) {
        P.C.Add(Level::Info, "record-skipped-past-end", Addr(P.Base + At), RecordRegion(P, Rec),
                "skipped record runs past the region's end; the parse ends there", &Rec.Verdict);
        ListRecord(P, Rec);
        S.End = "region end inside the record at " + Offset(Rec.Offset);
        return;
      }
    } else if (Rec.Length > Room) {
      FailRecord(P, Rec, "record-past-end",
                 "live record of " + std::to_string(Rec.Length) + " bytes runs past the region's end");
      return;
    } else {
      ReadLiveRecord(P, Rec);
    }
    ListRecord(P, Rec);
    At += Rec.Length;
  }
}

// References the reader resolves by index: a value whose GUID or name record
// is missing can never be found.
void ReviewReferences(StoreParse &P) {
  StoreInfo &S = P.S;
  for (const ValueRef &V : P.Values) {
    Level Unlisted = Level::Ok;
    Level &Verdict = V.Listed ? S.Records[*V.Listed].Verdict : Unlisted;
    const std::string RecRegion = P.Region + " record " + Offset(V.Offset);
    const std::uint64_t RecAddress = P.Base + V.Offset;
    if (!P.GuidIndexes.count(V.GuidIndex)) {
      P.C.Add(Level::Warning, "record-guid-index-missing", Addr(RecAddress), RecRegion,
              "no live GUID record has index " + std::to_string(V.GuidIndex), &Verdict);
    }
    if (!P.NameIndexes.count(V.NameIndex)) {
      P.C.Add(Level::Warning, "record-name-index-missing", Addr(RecAddress), RecRegion,
              "no live name record has index " + std::to_string(V.NameIndex), &Verdict);
    }
    S.Verdict = std::max(S.Verdict, Verdict);
  }
}

}  // namespace

void InspectStore(const ImageBytes &Img, StoreInfo &S, Report &R) {
  Collector C(R);
  StoreParse P{Img, S, C, "store " + S.Role + " " + HexText(S.Base, 8), S.Base, 0, {}, {}, {}, {}, false};
  if (!ReadableRegion(P)) return;
  ReviewHeader(P);
  ReadRecords(P);
  ReviewReferences(P);
  if (S.RecordsNotListed != 0) {
    C.Add(Level::Info, "records-not-listed", Addr(S.Base), P.Region,
          std::to_string(S.RecordsNotListed) + " more records past the first " + std::to_string(kListedRecords) +
              " are not listed (their findings are)");
  }
  if (S.Opens && !P.VendorSeen) {
    C.Add(Level::Info, "store-no-vendor-guid", Addr(S.Base), P.Region,
          "no GUID record carries gConfigVendorGuid: the configuration PPI finds nothing here", &S.Verdict);
  }
}

}  // namespace portolan::inspect
