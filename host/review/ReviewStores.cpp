// SPDX-License-Identifier: Apache-2.0
// Configuration stores as the module's reader walks them: the reader's own walk
// (ObserveConfigStore) says where each record lies, how far it steps, what is
// kept or left out and where and why the parse ends; this file adds what the
// reader passes over silently (checksums, dangling indexes) and the words.
#include <map>
#include <set>

#include "ConfigStore.h"
#include "config/ConfigStoreReader.h"
#include "foundation/Foundation.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "review/ImageBytes.h"
#include "run/Run.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

using text::HexText;

std::string Offset(std::uint32_t O) { return "+" + HexText(O, 4); }

// A value record with its indexes, listed or not, for the references the
// reader resolves by index.
struct ValueRef {
  std::uint32_t Offset;
  std::uint16_t GuidIndex, NameIndex;
  std::optional<std::size_t> Listed;  // in StoreInfo::Records
};

// One parse of a store, as the reader's own walk reports it, and what it has
// met so far.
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
  // The record last met, listed once the walk moves on: the end may still
  // have something to say about it.
  std::optional<RecordInfo> Pending;
};

void FailOpen(StoreParse &P, const char *Code, const std::string &Why, const std::string &End) {
  P.C.Add(Level::Error, Code, Addr(P.S.Base), P.Region, Why, &P.S.Verdict);
  P.S.End = End;
}

// The region up to the image's end: a byte outside the window counts as lying
// past the region's end, so the reader reads a region no further than that.
void MeasureRegion(StoreParse &P) {
  const StoreInfo &S = P.S;
  P.Size = S.Base < P.Img.End() ? static_cast<std::uint32_t>(std::min<std::uint64_t>(S.Size, P.Img.End() - S.Base)) : 0;
}

// Whether the reader can read Length bytes at Offset: inside the region and the image.
bool InRegion(const StoreParse &P, std::uint64_t At, std::uint64_t Length) {
  return At <= P.Size && Length <= P.Size - At && P.Img.Has(P.Base + At, Length);
}

void ReviewOutsideImage(StoreParse &P) {
  const StoreInfo &S = P.S;
  P.C.Add(Level::Error, "store-outside-image", Addr(S.Base), P.Region,
          "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) + " leaves the image", &P.S.Verdict);
}

// Said once the walk has begun, so not of a region the reader refuses outright.
void ReviewRegionEnd(StoreParse &P) {
  StoreInfo &S = P.S;
  if (!P.Img.Has(S.Base, 1)) {
    ReviewOutsideImage(P);  // the reader reads what of it lies inside all the same
  } else if (P.Size != S.Size) {
    P.C.Add(Level::Error, "store-past-image", Addr(S.Base), P.Region,
            "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) +
                " runs past the image: the reader stops at the image's end",
            &S.Verdict);
  }
}

// The walk found no HeaderLength inside the region.
void ReviewNoHeaderLength(StoreParse &P) {
  StoreInfo &S = P.S;
  if (!P.Img.Has(S.Base, 1)) {
    ReviewOutsideImage(P);
  } else {
    ReviewRegionEnd(P);
    P.C.Add(Level::Error, "store-too-small", Addr(S.Base), P.Region,
            "region of " + std::to_string(P.Size) + " bytes cannot hold the header's HeaderLength", &S.Verdict);
  }
  S.End = "not opened";
}

// HeaderLength, where the walk begins, and the header's checksum.
void ReviewHeader(StoreParse &P, std::uint16_t HeaderLength) {
  StoreInfo &S = P.S;
  ReviewRegionEnd(P);
  S.HeaderLength = HeaderLength;
  if (HeaderLength < STORE_HEADER_SIZE) {
    P.C.Add(Level::Warning, "store-header-length", Addr(S.Base), P.Region,
            "HeaderLength " + std::to_string(HeaderLength) + " is below the 20-byte header", &S.Verdict);
  }
  if (HeaderLength < 2 || !InRegion(P, 0, HeaderLength)) return;
  std::uint8_t Sum = 0;
  for (std::uint32_t I = 1; I < HeaderLength; ++I) Sum = static_cast<std::uint8_t>(Sum + *P.Img.U8(P.Base + I));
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

void ListPending(StoreParse &P) {
  if (P.Pending) ListRecord(P, *P.Pending);
  P.Pending.reset();
}

// The record the walk reports at Offset: its header as far as the region
// holds it, and its Type read as ConfigStore.h defines it.
RecordInfo MetRecord(const StoreParse &P, std::uint64_t At, std::uint8_t Type, std::uint32_t Length) {
  RecordInfo Rec;
  Rec.Offset = static_cast<std::uint32_t>(At);
  Rec.Type = Type;
  Rec.Length = Length;
  Rec.Live = (Type & STORE_TYPE_LIVE) && !(Type & STORE_TYPE_SUPERSEDED);
  Rec.Kind = Rec.Live ? Type & STORE_TYPE_KIND_MASK : 0;
  if (InRegion(P, At, sizeof(STORE_RECORD_HEADER))) {
    Rec.Size = *P.Img.U16(P.Base + At + OFFSET_OF(STORE_RECORD_HEADER, Size));
  }
  return Rec;
}

// The reader's own failures: the store does not open, and lookups go on to
// the fallback store.
void FailRecord(StoreParse &P, RecordInfo &Rec, const char *Code, const std::string &Why) {
  P.C.Add(Level::Error, Code, Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          Why + ": opening the store fails with EFI_CRC_ERROR", &Rec.Verdict);
  ListRecord(P, Rec);
  P.S.End = "fails at " + Offset(Rec.Offset);
}

// The record's checksum over its Size bytes, which the reader never tests.
// A short skip has no Size the reader reads.
void ReviewRecordChecksum(StoreParse &P, RecordInfo &Rec, bool ShortSkip) {
  const std::uint64_t At = P.Base + Rec.Offset;
  if (Rec.Size < 1 || !InRegion(P, Rec.Offset, Rec.Size) || ShortSkip) {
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

// A live record the reader found too short for its own fields: left out of
// the lists, the parse going on. Only the words are chosen here.
void LeaveOut(StoreParse &P, RecordInfo &Rec) {
  std::string Why;
  if (Rec.Kind == GUID_RECORD) {
    Why = "GUID record of " + std::to_string(Rec.Length) + " bytes is shorter than its 22-byte fields";
  } else if (Rec.Kind == NAME_RECORD) {
    Why = "name record without a terminating 0x0000 inside it";
  } else if (Rec.Length < STORE_VALUE_SCALED_DATA_OFFSET) {
    Why = "scaled value record too short for its DataLength";
  } else {
    Why = "DataLength " + std::to_string(*P.Img.U32(P.Base + Rec.Offset + STORE_VALUE_DATA_OFFSET)) +
          " runs past the record's " + std::to_string(Rec.Length) + " bytes";
  }
  P.C.Add(Level::Warning, "record-left-out", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          Why + ": the reader leaves it out", &Rec.Verdict);
}

void WarnIndexNone(StoreParse &P, RecordInfo &Rec, const char *Kind) {
  if (*Rec.Index != STORE_INDEX_NONE) return;
  P.C.Add(Level::Warning, "record-index-none", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
          std::string(Kind) + " record with index 0xFFFF: no value can refer to it", &Rec.Verdict);
}

// The fields of a record the reader keeps, which lies wholly in the region
// and holds them all.
void ReadGuidRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  Rec.Index = *P.Img.U16(At + OFFSET_OF(STORE_GUID_RECORD, Index));
  Rec.Guid = *P.Img.Guid(At + OFFSET_OF(STORE_GUID_RECORD, Guid));
  if (guid::SameGuid(*Rec.Guid, gConfigVendorGuid)) P.VendorSeen = true;
  WarnIndexNone(P, Rec, "GUID");
  P.GuidIndexes.emplace(*Rec.Index, Rec.Offset);
}

void ReadNameRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  std::u16string Name;
  for (std::uint32_t I = sizeof(STORE_NAME_RECORD); I + 2 <= Rec.Length; I += 2) {
    const char16_t Ch = *P.Img.U16(At + I);
    if (Ch == 0) break;
    Name.push_back(Ch);
  }
  Rec.Index = *P.Img.U16(At + OFFSET_OF(STORE_NAME_RECORD, Index));
  Rec.Name = Name;
  WarnIndexNone(P, Rec, "name");
  P.NameIndexes.emplace(*Rec.Index, Rec.Offset);
}

void ReadValueRecord(StoreParse &P, RecordInfo &Rec) {
  const std::uint64_t At = P.Base + Rec.Offset;
  const auto Record = *P.Img.Span(At, Rec.Length);
  UINT32 DataAt = 0;
  const std::uint32_t Length = ValueDataLength(Record.data(), &DataAt);
  Rec.GuidIndex = *P.Img.U16(At + OFFSET_OF(STORE_VALUE_RECORD, GuidIndex));
  Rec.NameIndex = *P.Img.U16(At + OFFSET_OF(STORE_VALUE_RECORD, NameIndex));
  Rec.ValueLength = Length;
  if (Length <= 4096) {
    auto Data = Record.subspan(DataAt, Length);
    Rec.Value = std::vector<std::uint8_t>(Data.begin(), Data.end());
  }
  if (!P.Pairs.emplace(*Rec.GuidIndex, *Rec.NameIndex).second) {
    P.C.Add(Level::Info, "record-value-repeated", Addr(At), RecordRegion(P, Rec),
            "a second live value for the same GUID and name; the earlier one answers", &Rec.Verdict);
  }
}

void ReadKeptRecord(StoreParse &P, RecordInfo &Rec) {
  Rec.Kept = true;
  // The reader copies each record it keeps into one pool allocation: one too
  // large for it is left out, so its index or name answers no lookup.
  if (Rec.Length > host::kMaxPoolAllocation) {
    P.C.Add(Level::Warning, "record-over-pool-allocation", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
            "record of " + std::to_string(Rec.Length) + " bytes is larger than one pool allocation can hold (" +
                std::to_string(host::kMaxPoolAllocation) +
                " bytes: a pool HOB's HobLength is 16 bits): the reader leaves it out, and no lookup can answer "
                "from it",
            &Rec.Verdict);
    return;
  }
  if (Rec.Kind == GUID_RECORD) {
    ReadGuidRecord(P, Rec);
  } else if (Rec.Kind == NAME_RECORD) {
    ReadNameRecord(P, Rec);
  } else {
    ReadValueRecord(P, Rec);
  }
}

// A record the walk met and went on past.
void MeetRecord(StoreParse &P, CONFIG_STORE_EVENT Event, std::uint64_t At, std::uint8_t Type, std::uint32_t Length) {
  ListPending(P);
  RecordInfo Rec = MetRecord(P, At, Type, Length);
  ReviewRecordChecksum(P, Rec, Event == StoreRecordShortSkip);
  if (Event == StoreRecordKept) {
    ReadKeptRecord(P, Rec);
  } else if (Event == StoreRecordMalformed) {
    LeaveOut(P, Rec);
  }
  P.Pending = std::move(Rec);
}

// Where the walk ended, and why.
void ReviewEnd(StoreParse &P, CONFIG_STORE_EVENT Event, std::uint64_t At, std::uint8_t Type, std::uint32_t Length) {
  StoreInfo &S = P.S;
  if (Event == StoreEndRegion && P.Pending && At > P.Size) {
    RecordInfo &Rec = *P.Pending;
    P.C.Add(Level::Info, "record-skipped-past-end", Addr(P.Base + Rec.Offset), RecordRegion(P, Rec),
            "skipped record runs past the region's end; the parse ends there", &Rec.Verdict);
    S.End = "region end inside the record at " + Offset(Rec.Offset);
  } else if (Event == StoreEndRegion) {
    S.End = "region end at " + Offset(static_cast<std::uint32_t>(At));
  } else if (Event == StoreEndMarker) {
    S.End = "end marker at " + Offset(static_cast<std::uint32_t>(At));
  }
  ListPending(P);
  if (Event == StoreEndRegion || Event == StoreEndMarker) return;
  RecordInfo Rec = MetRecord(P, At, Type, Length);
  switch (Event) {
    case StoreHeaderPastEnd:
      FailRecord(P, Rec, "record-header-past-end", "record header runs past the region's end");
      break;
    case StoreFieldsPastEnd:
      FailRecord(P, Rec, "record-header-past-end", "value record's Attributes run past the region's end");
      break;
    case StoreLengthZero:
      FailRecord(P, Rec, "record-length-zero", "record length is 0");
      break;
    default:  // StoreRecordPastEnd
      ReviewRecordChecksum(P, Rec, false);
      FailRecord(P, Rec, "record-past-end",
                 "live record of " + std::to_string(Rec.Length) + " bytes runs past the region's end");
      break;
  }
}

void OnStoreEvent(VOID *Context, CONFIG_STORE_EVENT Event, UINT64 At, UINT8 Type, UINT32 Length) {
  StoreParse &P = *static_cast<StoreParse *>(Context);
  switch (Event) {
    case StoreRecordsBegin:
      ReviewHeader(P, static_cast<std::uint16_t>(At));
      break;
    case StoreNoHeaderLength:
      ReviewNoHeaderLength(P);
      break;
    case StoreRecordKept:
    case StoreRecordMalformed:
    case StoreRecordNoPool:  // the walk asks no pool: not met here
    case StoreRecordNotLive:
    case StoreRecordSuperseded:
    case StoreRecordShortSkip:
    case StoreRecordNoKind:
      MeetRecord(P, Event, At, Type, Length);
      break;
    default:  // the walk ends
      ReviewEnd(P, Event, At, Type, Length);
      break;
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
  StoreParse P{Img, S, C, "store " + S.Role + " " + HexText(S.Base, 8), S.Base, 0, {}, {}, {}, {}, false, {}};
  MeasureRegion(P);
  const EFI_STATUS Status = ObserveConfigStore(S.Base, S.Size, OnStoreEvent, &P);
  S.Opens = !EFI_ERROR(Status);
  if (Status == EFI_INVALID_PARAMETER) {
    FailOpen(P, "store-region-zero", "region base or size is 0: opening it fails with EFI_INVALID_PARAMETER",
             "not opened");
  }
  if (!S.HeaderLength) return;  // not opened: no record to speak of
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
