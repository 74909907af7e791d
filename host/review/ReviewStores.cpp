// Configuration stores as the module's reader walks them, with what the reader
// passes over silently (checksums, dangling indexes) called out.
#include <map>
#include <set>

#include "ConfigStore.h"
#include "foundation/Foundation.h"
#include "image/GuidText.h"
#include "review/ImageBytes.h"
#include "layout/KnownGuids.h"
#include "run/Run.h"

namespace portolan::inspect {
namespace {

using run::HexText;

std::string Offset(std::uint32_t O) { return "+" + HexText(O, 4); }

}  // namespace

void InspectStore(const ImageBytes &Img, StoreInfo &S, Report &R) {
  Collector C(R);
  const std::string Region = "store " + S.Role + " " + HexText(S.Base, 8);
  auto Fail = [&](const char *Code, const std::string &Why, const std::string &End) {
    C.Add(Level::Error, Code, Addr(S.Base), Region, Why, &S.Verdict);
    S.End = End;
    S.Opens = false;
  };
  if (S.Base == 0 || S.Size == 0) {
    Fail("store-region-zero", "region base or size is 0: opening it fails with EFI_INVALID_PARAMETER", "not opened");
    return;
  }
  // The reader counts a byte outside the window as lying past the region's
  // end: a region that starts inside the image is read up to the image's end.
  std::uint32_t Size = S.Size;
  if (!Img.Has(S.Base, S.Size)) {
    if (!Img.Has(S.Base, 1)) {
      Fail("store-outside-image", "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) + " leaves the image",
           "not opened");
      return;
    }
    Size = static_cast<std::uint32_t>(Img.End() - S.Base);
    C.Add(Level::Error, "store-past-image", Addr(S.Base), Region,
          "region " + HexText(S.Base, 8) + " + " + HexText(S.Size) +
              " runs past the image: the reader stops at the image's end",
          &S.Verdict);
  }
  const std::uint64_t Base = S.Base;
  if (Size < 4) {
    Fail("store-too-small", "region of " + std::to_string(Size) + " bytes cannot hold the header's HeaderLength",
         "not opened");
    return;
  }
  S.HeaderLength = *Img.U16(Base + 2);
  if (*S.HeaderLength < STORE_HEADER_SIZE) {
    C.Add(Level::Warning, "store-header-length", Addr(S.Base), Region,
          "HeaderLength " + std::to_string(*S.HeaderLength) + " is below the 20-byte header", &S.Verdict);
  }
  if (*S.HeaderLength >= 2 && *S.HeaderLength <= Size) {
    std::uint8_t Sum = 0;
    for (std::uint32_t I = 1; I < *S.HeaderLength; ++I) Sum = static_cast<std::uint8_t>(Sum + *Img.U8(Base + I));
    S.HeaderChecksumOk = Sum == 0;
    S.HeaderChecksum = *Img.U8(Base + 1);
    S.HeaderChecksumExpected = static_cast<std::uint8_t>(S.HeaderChecksum - Sum);
    if (!*S.HeaderChecksumOk) {
      C.Add(Level::Warning, "store-header-checksum", Addr(S.Base), Region,
            "header checksum is wrong: " + HexText(S.HeaderChecksum, 2) + ", expected " +
                HexText(S.HeaderChecksumExpected, 2) + " (the reader does not test it)",
            &S.Verdict);
    }
  }

  std::map<std::uint16_t, std::uint32_t> GuidIndexes, NameIndexes;  // first record per index
  std::set<std::pair<std::uint16_t, std::uint16_t>> Pairs;
  // Every value record with its indexes, listed or not, for the references below.
  struct ValueRef {
    std::uint32_t Offset;
    std::uint16_t GuidIndex, NameIndex;
    std::optional<std::size_t> Listed;  // in S.Records
  };
  std::vector<ValueRef> Values;
  bool VendorSeen = false;
  const std::uint8_t ShortSkip = STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED | STORE_TYPE_SHORT_SKIP;
  std::uint64_t At = *S.HeaderLength;
  while (true) {
    if (At >= Size) {
      S.End = "region end at " + Offset(static_cast<std::uint32_t>(At));
      break;
    }
    const std::uint32_t Here = static_cast<std::uint32_t>(At);
    const std::uint32_t Room = Size - Here;
    const std::uint64_t R0 = Base + At;
    const std::uint8_t Type = *Img.U8(R0);
    if (Type == STORE_END_TYPE) {
      S.End = "end marker at " + Offset(Here);
      break;
    }
    const std::string RecRegion = Region + " record " + Offset(Here);
    RecordInfo Rec;
    Rec.Offset = Here;
    Rec.Type = Type;
    Rec.Live = (Type & STORE_TYPE_LIVE) && !(Type & STORE_TYPE_SUPERSEDED);
    Rec.Kind = Rec.Live ? Type & STORE_TYPE_KIND_MASK : 0;
    auto Keep = [&] {
      S.Verdict = std::max(S.Verdict, Rec.Verdict);
      if (Rec.Kept) S.KeptLengths.push_back(Rec.Length);
      if (Rec.GuidIndex) {
        Values.push_back(ValueRef{Here, *Rec.GuidIndex, *Rec.NameIndex,
                                  S.Records.size() < kListedRecords ? std::optional(S.Records.size()) : std::nullopt});
      }
      if (S.Records.size() < kListedRecords) {
        S.Records.push_back(Rec);
      } else {
        ++S.RecordsNotListed;
      }
    };
    // The reader's own failures: the store does not open, and lookups go on
    // to the fallback store.
    auto Broken = [&](const char *Code, const std::string &Why) {
      C.Add(Level::Error, Code, Addr(R0), RecRegion, Why + ": opening the store fails with EFI_CRC_ERROR",
            &Rec.Verdict);
      Keep();
      S.Opens = false;
      S.End = "fails at " + Offset(Here);
    };
    if ((Type & ShortSkip) == ShortSkip) {
      Rec.Length = 4;
      if (Room >= 4) Rec.Size = *Img.U16(R0 + 2);
    } else {
      if (Room < sizeof(STORE_RECORD_HEADER)) {
        Broken("record-header-past-end", "record header runs past the region's end");
        break;
      }
      Rec.Size = *Img.U16(R0 + 2);
      if (Rec.Kind != VALUE_RECORD) {
        Rec.Length = Rec.Size;
      } else if (Rec.Size < STORE_VALUE_DATA_OFFSET) {
        Rec.Length = 0;
      } else if (Room < STORE_VALUE_DATA_OFFSET) {
        Broken("record-header-past-end", "value record's Attributes run past the region's end");
        break;
      } else {
        const std::uint32_t Attributes = *Img.U32(R0 + 8);
        const unsigned Scale = (Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
        Rec.Length = (Rec.Size - STORE_VALUE_DATA_OFFSET) * (1u << (4 * Scale)) + STORE_VALUE_DATA_OFFSET;
      }
    }
    if (Rec.Length == 0) {
      Broken("record-length-zero", "record length is 0");
      break;
    }
    if (Rec.Size >= 1 && Rec.Size <= Room && (Type & ShortSkip) != ShortSkip) {
      std::uint8_t Sum = 0;
      for (std::uint32_t I = 1; I < Rec.Size; ++I) Sum = static_cast<std::uint8_t>(Sum + *Img.U8(R0 + I));
      Rec.ChecksumOk = Sum == 0;
      Rec.Checksum = *Img.U8(R0 + 1);
      Rec.ChecksumExpected = static_cast<std::uint8_t>(Rec.Checksum - Sum);
      if (!Rec.ChecksumOk) {
        C.Add(Level::Warning, "record-checksum", Addr(R0), RecRegion,
              "record checksum is wrong: " + HexText(Rec.Checksum, 2) + ", expected " +
                  HexText(Rec.ChecksumExpected, 2) + " (the reader does not test it)",
              &Rec.Verdict);
      }
    } else {
      Rec.ChecksumOk = true;  // nothing to sum
    }
    if (Rec.Kind == 0) {
      if (Rec.Length > Room) {
        C.Add(Level::Info, "record-skipped-past-end", Addr(R0), RecRegion,
              "skipped record runs past the region's end; the parse ends there", &Rec.Verdict);
        Keep();
        S.End = "region end inside the record at " + Offset(Here);
        break;
      }
      Keep();
      At += Rec.Length;
      continue;
    }
    if (Rec.Length > Room) {
      Broken("record-past-end", "live record of " + std::to_string(Rec.Length) + " bytes runs past the region's end");
      break;
    }
    // A live record too short for its own fields is left out of the lists;
    // the parse goes on.
    auto LeftOut = [&](const std::string &Why) {
      C.Add(Level::Warning, "record-left-out", Addr(R0), RecRegion, Why + ": the reader leaves it out", &Rec.Verdict);
    };
    if (Rec.Kind == GUID_RECORD) {
      if (Rec.Length < sizeof(STORE_GUID_RECORD)) {
        LeftOut("GUID record of " + std::to_string(Rec.Length) + " bytes is shorter than its 22-byte fields");
      } else {
        Rec.Index = *Img.U16(R0 + 4);
        Rec.Guid = *Img.Guid(R0 + 6);
        if (layout::SameGuid(*Rec.Guid, gConfigVendorGuid)) VendorSeen = true;
        Rec.Kept = true;
        if (*Rec.Index == STORE_INDEX_NONE) {
          C.Add(Level::Warning, "record-index-none", Addr(R0), RecRegion,
                "GUID record with index 0xFFFF: no value can refer to it", &Rec.Verdict);
        }
        GuidIndexes.emplace(*Rec.Index, Here);
      }
    } else if (Rec.Kind == NAME_RECORD) {
      std::u16string Name;
      bool Terminated = false;
      for (std::uint32_t I = sizeof(STORE_NAME_RECORD); I + 2 <= Rec.Length; I += 2) {
        const char16_t Ch = *Img.U16(R0 + I);
        if (Ch == 0) {
          Terminated = true;
          break;
        }
        Name.push_back(Ch);
      }
      if (!Terminated) {
        LeftOut("name record without a terminating 0x0000 inside it");
      } else {
        Rec.Index = *Img.U16(R0 + 4);
        Rec.Name = Name;
        Rec.Kept = true;
        if (*Rec.Index == STORE_INDEX_NONE) {
          C.Add(Level::Warning, "record-index-none", Addr(R0), RecRegion,
                "name record with index 0xFFFF: no value can refer to it", &Rec.Verdict);
        }
        NameIndexes.emplace(*Rec.Index, Here);
      }
    } else {
      const std::uint32_t Attributes = *Img.U32(R0 + 8);
      const unsigned Scale = (Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
      std::uint32_t DataAt = STORE_VALUE_DATA_OFFSET;
      std::optional<std::uint32_t> Length;
      if (Scale == 0) {
        Length = Rec.Size - STORE_VALUE_DATA_OFFSET;
      } else if (Rec.Length < STORE_VALUE_SCALED_DATA_OFFSET) {
        LeftOut("scaled value record too short for its DataLength");
      } else {
        DataAt = STORE_VALUE_SCALED_DATA_OFFSET;
        const std::uint32_t Declared = *Img.U32(R0 + 12);
        if (Declared > Rec.Length - DataAt) {
          LeftOut("DataLength " + std::to_string(Declared) + " runs past the record's " + std::to_string(Rec.Length) +
                  " bytes");
        } else {
          Length = Declared;
        }
      }
      if (Length) {
        Rec.Kept = true;
        Rec.GuidIndex = *Img.U16(R0 + 4);
        Rec.NameIndex = *Img.U16(R0 + 6);
        Rec.ValueLength = *Length;
        if (*Length <= 4096) {
          auto Data = Img.Span(R0 + DataAt, *Length);
          Rec.Value = std::vector<std::uint8_t>(Data->begin(), Data->end());
        }
        if (!Pairs.emplace(*Rec.GuidIndex, *Rec.NameIndex).second) {
          C.Add(Level::Info, "record-value-repeated", Addr(R0), RecRegion,
                "a second live value for the same GUID and name; the earlier one answers", &Rec.Verdict);
        }
      }
    }
    // The reader copies each record it keeps into one pool allocation.
    if (Rec.Kept && Rec.Length > host::kMaxPoolAllocation) {
      C.Add(Level::Warning, "record-over-pool-allocation", Addr(R0), RecRegion,
            "record of " + std::to_string(Rec.Length) + " bytes is larger than one pool allocation can hold (" +
                std::to_string(host::kMaxPoolAllocation) +
                " bytes: a pool HOB's HobLength is 16 bits): the reader leaves it out, and no lookup can answer "
                "from it",
            &Rec.Verdict);
    }
    Keep();
    At += Rec.Length;
  }

  // References the reader resolves by index: a value whose GUID or name record
  // is missing can never be found.
  for (const ValueRef &V : Values) {
    Level Unlisted = Level::Ok;
    Level &Verdict = V.Listed ? S.Records[*V.Listed].Verdict : Unlisted;
    const std::string RecRegion = Region + " record " + Offset(V.Offset);
    const std::uint64_t RecAddress = Base + V.Offset;
    if (!GuidIndexes.count(V.GuidIndex)) {
      C.Add(Level::Warning, "record-guid-index-missing", Addr(RecAddress), RecRegion,
            "no live GUID record has index " + std::to_string(V.GuidIndex), &Verdict);
    }
    if (!NameIndexes.count(V.NameIndex)) {
      C.Add(Level::Warning, "record-name-index-missing", Addr(RecAddress), RecRegion,
            "no live name record has index " + std::to_string(V.NameIndex), &Verdict);
    }
    S.Verdict = std::max(S.Verdict, Verdict);
  }
  if (S.RecordsNotListed != 0) {
    C.Add(Level::Info, "records-not-listed", Addr(S.Base), Region,
          std::to_string(S.RecordsNotListed) + " more records past the first " + std::to_string(kListedRecords) +
              " are not listed (their findings are)");
  }
  if (S.Opens && !VendorSeen) {
    C.Add(Level::Info, "store-no-vendor-guid", Addr(S.Base), Region,
          "no GUID record carries gConfigVendorGuid: the configuration PPI finds nothing here", &S.Verdict);
  }
}

}  // namespace portolan::inspect
