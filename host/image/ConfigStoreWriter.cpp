// SPDX-License-Identifier: Apache-2.0
#include "image/ConfigStoreWriter.h"

#include <algorithm>

#include "bytes/LittleEndian.h"

namespace portolan::image {

namespace {

// All three bits must be set together; a superseded record without the short-skip bit still steps
// by its Size.
constexpr std::uint8_t kShortSkipBits = STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED | STORE_TYPE_SHORT_SKIP;
constexpr std::uint32_t kRecordHeaderSize = sizeof(STORE_RECORD_HEADER);

// A record's 32-bit field at At; a short record lacks some of its bytes, which read as 0.
std::uint32_t FieldOrZero32(const Bytes &In, std::size_t At) {
  std::uint8_t Field[4] = {};
  for (std::size_t I = 0; I < 4 && At + I < In.size(); ++I) Field[I] = In[At + I];
  return bytes::ReadLe32(Field, 0);
}

// The byte that makes bytes [First, Last] of Out sum to 0 with it, the byte
// at Checksum counted as 0; bytes past Out's end are not there to count.
std::uint8_t ChecksumOver(const Bytes &Out, std::size_t Checksum, std::size_t First, std::size_t Last) {
  std::uint8_t Sum = 0;
  for (std::size_t I = First; I <= Last && I < Out.size(); ++I) {
    if (I != Checksum) {
      Sum = static_cast<std::uint8_t>(Sum + Out[I]);
    }
  }
  // A sum of 0 gives 0x100, which the cast turns into 0; a sum of 0x53 gives 0xAD.
  return static_cast<std::uint8_t>(0x100 - Sum);
}

std::string RecordName(std::size_t Number, const std::string &Kind) {
  return "config store record " + std::to_string(Number) + " (" + Kind + ")";
}

}  // namespace

std::uint32_t StoreRecordLength(std::uint8_t Type, std::uint16_t Size, std::uint32_t Attributes) {
  if ((Type & kShortSkipBits) == kShortSkipBits) {
    return 4;
  }
  bool Live = (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
  if (!Live || (Type & STORE_TYPE_KIND_MASK) != VALUE_RECORD) {
    return Size;
  }
  // Without this test the subtraction below would go under zero. With Size 14 and scale code 1 the
  // length is (14 - 12) x 16 + 12 = 44.
  if (Size < STORE_VALUE_DATA_OFFSET) {
    return 0;
  }
  std::uint32_t Code = (Attributes & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
  return (Size - STORE_VALUE_DATA_OFFSET) * (1u << (4 * Code)) + STORE_VALUE_DATA_OFFSET;
}

ConfigStoreWriter &ConfigStoreWriter::HeaderLength(std::uint16_t Length) {
  // Finish stores the two length bytes inside a buffer that starts with this many bytes, so a
  // smaller value would write past its end.
  if (Length < OFFSET_OF(STORE_HEADER, HeaderLength) + sizeof(std::uint16_t)) {
    throw BuildError("config store: HeaderLength " + std::to_string(Length) +
                     " is shorter than the 4 header bytes that hold it");
  }
  HeaderLength_ = Length;
  return *this;
}

ConfigStoreWriter &ConfigStoreWriter::Guid(std::uint16_t Index, const EFI_GUID &Guid, const StoreRecordKnobs &Knobs) {
  Bytes Body;
  bytes::AppendLe16(Body, Index);
  const auto *GuidBytes = reinterpret_cast<const std::uint8_t *>(&Guid);
  Body.insert(Body.end(), GuidBytes, GuidBytes + sizeof(EFI_GUID));
  // The natural Size is 4 + 2 + 16 = 22. With the default Type, a Size knob of 30 leaves the
  // fields alone and makes Add append 8 zero bytes.
  std::uint64_t Size = Knobs.Size.value_or(kRecordHeaderSize + Body.size());
  Add(RecordName(Entries_.size(), "GUID index " + std::to_string(Index)),
      Knobs.Type.value_or(STORE_TYPE_LIVE | GUID_RECORD), Size, std::move(Body), true, Knobs.BadChecksum);
  return *this;
}

ConfigStoreWriter &ConfigStoreWriter::Name(std::uint16_t Index, std::u16string_view Name,
                                           const StoreRecordKnobs &Knobs) {
  Bytes Body;
  bytes::AppendLe16(Body, Index);
  for (char16_t C : Name) {
    bytes::AppendLe16(Body, static_cast<std::uint16_t>(C));
  }
  bytes::AppendLe16(Body, 0);
  std::uint64_t Size = Knobs.Size.value_or(kRecordHeaderSize + Body.size());
  Add(RecordName(Entries_.size(), "name index " + std::to_string(Index)),
      Knobs.Type.value_or(STORE_TYPE_LIVE | NAME_RECORD), Size, std::move(Body), true, Knobs.BadChecksum);
  return *this;
}

ConfigStoreWriter &ConfigStoreWriter::Value(std::uint16_t GuidIndex, std::uint16_t NameIndex, const Bytes &Data,
                                            std::uint8_t Scale, const StoreRecordKnobs &Knobs) {
  std::string What =
      RecordName(Entries_.size(), "value " + std::to_string(GuidIndex) + "/" + std::to_string(NameIndex));
  if (Scale > 3) {
    throw BuildError(What + ": scale code " + std::to_string(Scale) + " is not one of 0 to 3");
  }
  // Scale bits in the knob's Attributes are dropped, so the Scale argument alone decides the code
  // and the arithmetic below agrees with the record.
  std::uint32_t Attributes = (Knobs.Attributes & ~VALUE_SCALE_MASK) | (std::uint32_t{Scale} << VALUE_SCALE_SHIFT);
  Bytes Body;
  bytes::AppendLe16(Body, GuidIndex);
  bytes::AppendLe16(Body, NameIndex);
  bytes::AppendLe32(Body, Attributes);
  std::uint64_t Size;
  if (Scale == 0) {
    Size = kRecordHeaderSize + Body.size() + Data.size();
  } else {
    bytes::AppendLe32(Body, Knobs.DataLength.value_or(static_cast<std::uint32_t>(Data.size())));
    // The scaled length counts from offset 12 and must hold DataLength's 4 bytes and the data.
    std::uint64_t Unit = std::uint64_t{1} << (4 * Scale);
    // Rounds up to whole units. 20 data bytes at scale code 1 need (20 + 4 + 15) / 16 = 2 units,
    // so Size is 14; the record then spans 44 bytes, of which Add fills the last 8 with zeros.
    Size = STORE_VALUE_DATA_OFFSET + (Data.size() + sizeof(std::uint32_t) + Unit - 1) / Unit;
  }
  // Tests the computed Size even when a Size knob will replace it.
  if (Size > 0xFFFF) {
    throw BuildError(What + ": " + std::to_string(Data.size()) + " bytes of data need a Size of " +
                     std::to_string(Size) + ", over the 16-bit field, with scale code " + std::to_string(Scale));
  }
  Body.insert(Body.end(), Data.begin(), Data.end());
  Add(What, Knobs.Type.value_or(STORE_TYPE_LIVE | VALUE_RECORD), Knobs.Size.value_or(Size), std::move(Body), true,
      Knobs.BadChecksum);
  return *this;
}

ConfigStoreWriter &ConfigStoreWriter::Record(std::uint8_t Type, const Bytes &Body,
                                             std::optional<std::uint16_t> SizeOverride) {
  std::uint64_t Size = SizeOverride ? *SizeOverride : kRecordHeaderSize + Body.size();
  // The body goes in unfitted, so a SizeOverride changes the field alone and the next record still
  // follows the bytes given.
  Add(RecordName(Entries_.size(), "raw"), Type, Size, Body, false, false);
  return *this;
}

void ConfigStoreWriter::Add(const std::string &What, std::uint8_t Type, std::uint64_t Size, Bytes Body, bool Fit,
                            bool BadChecksum) {
  if (Size > 0xFFFF) {
    throw BuildError(What + ": Size " + std::to_string(Size) + " does not fit the 16-bit Size field");
  }
  if (Fit) {
    // Attributes as a reader would see them, whatever kind the record was made as.
    std::uint32_t Attributes = FieldOrZero32(Body, OFFSET_OF(STORE_VALUE_RECORD, Attributes) - kRecordHeaderSize);
    std::uint64_t Length = StoreRecordLength(Type, static_cast<std::uint16_t>(Size), Attributes);
    if (Length == 0) {
      Length = Size;  // no length a reader could step: keep what Size claims
    }
    // A Size below 4 cannot shrink the header away: the maximum keeps the subtraction from
    // wrapping and leaves an empty body.
    Body.resize(std::max<std::uint64_t>(Length, kRecordHeaderSize) - kRecordHeaderSize, 0);
  }
  Entries_.push_back({Type, static_cast<std::uint16_t>(Size), std::move(Body), BadChecksum});
}

std::vector<StoreRecordLayout> ConfigStoreWriter::Records() const {
  std::vector<StoreRecordLayout> Layouts;
  std::uint32_t Offset = HeaderLength_;
  for (const Entry &E : Entries_) {
    // Counts the bytes stored, not the Size field, which may differ for scaled, short-skipped and
    // raw records.
    std::uint32_t Length = kRecordHeaderSize + static_cast<std::uint32_t>(E.Body.size());
    Layouts.push_back({Offset, Length, E.Type, E.Size});
    Offset += Length;
  }
  return Layouts;
}

std::uint32_t ConfigStoreWriter::EndOffset() const {
  std::uint32_t Offset = HeaderLength_;
  for (const Entry &E : Entries_) {
    Offset += kRecordHeaderSize + static_cast<std::uint32_t>(E.Body.size());
  }
  return Offset;
}

Bytes ConfigStoreWriter::Finish(bool EndMarker) const {
  Bytes Out(HeaderLength_, 0);
  Out[OFFSET_OF(STORE_HEADER, HeaderLength)] = static_cast<std::uint8_t>(HeaderLength_);
  Out[OFFSET_OF(STORE_HEADER, HeaderLength) + 1] = static_cast<std::uint8_t>(HeaderLength_ >> 8);
  for (const Entry &E : Entries_) {
    Out.push_back(E.Type);
    // Checksum placeholder, filled in once every record's bytes are in place.
    Out.push_back(0);
    bytes::AppendLe16(Out, E.Size);
    Out.insert(Out.end(), E.Body.begin(), E.Body.end());
  }
  if (EndMarker) {
    Out.push_back(STORE_END_TYPE);
  }
  // Last record first: a Size that reaches over later records sums their final bytes.
  std::vector<StoreRecordLayout> Layouts = Records();
  for (std::size_t I = Layouts.size(); I-- > 0;) {
    const StoreRecordLayout &L = Layouts[I];
    std::size_t At = L.Offset + OFFSET_OF(STORE_RECORD_HEADER, Checksum);
    Out[At] = 0;
    // The sum starts at the Checksum byte, so Type is left out. A Size of 0 or 1 does not reach
    // that byte, and the checksum stays 0.
    if (L.Size >= 2) {
      Out[At] = ChecksumOver(Out, At, At, L.Offset + L.Size - 1u);
    }
    if (Entries_[I].BadChecksum) {
      Out[At] = static_cast<std::uint8_t>(Out[At] + 1);
    }
  }
  std::size_t HeaderChecksum = OFFSET_OF(STORE_HEADER, Checksum);
  Out[HeaderChecksum] = ChecksumOver(Out, HeaderChecksum, HeaderChecksum, HeaderLength_ - 1u);
  return Out;
}

}  // namespace portolan::image
