// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/Shapes.h"

#include <algorithm>
#include <cstring>

#include "ConfigStore.h"
#include "FlashMap.h"
#include "PiFirmwareVolume.h"

namespace portolan::fuzz {
namespace {

// Builds, walks and mutates flash-map tables, configuration stores and firmware volumes as plain
// byte vectors. The New functions put together well-formed pieces, the Fix functions recompute
// checksums, and VolumeFiles and StoreRecords turn possibly damaged bytes into spans. Each Mutate
// function draws one kind of edit by weight, uses those spans to aim it, and then usually repairs
// counts or checksums so that the result gets past the first checks. Spans hold offsets from
// before the edit and go stale once bytes are inserted or removed. Hints supplies addresses,
// lengths and names that fit the rest of the input.
constexpr std::size_t kVolumeHeader = 0x48;  // the header and a two-entry block map
constexpr std::size_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
constexpr std::size_t kLargeFileHeader = sizeof(EFI_FFS_FILE_HEADER2);
constexpr std::size_t kEntrySize = sizeof(FLASH_MAP_ENTRY);
constexpr std::uint8_t kDataValid = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// Works by division, so To may be any nonzero value and not just a power of two; an aligned value
// stays as it is, and 0x4B with 8 gives 0x50.
std::size_t AlignUp(std::size_t Value, std::size_t To) { return (Value + To - 1) / To * To; }

bool VolumePolarity(std::span<const std::uint8_t> Volume) {
  return (GetLe(Volume, 0x2C, 4) & EFI_FVB2_ERASE_POLARITY) != 0;
}

std::uint8_t Erased(bool Polarity) { return Polarity ? 0xFF : 0x00; }

// An offset past the end is pulled back to the end, so the call then appends.
void Insert(Bytes &Data, std::size_t At, std::span<const std::uint8_t> What) {
  At = std::min(At, Data.size());
  Data.insert(Data.begin() + static_cast<std::ptrdiff_t>(At), What.begin(), What.end());
}

// Both the offset and the length are clamped, so a span that reaches past the data removes what is
// there, possibly nothing.
void Remove(Bytes &Data, std::size_t At, std::size_t Length) {
  At = std::min(At, Data.size());
  Length = std::min(Length, Data.size() - At);
  Data.erase(Data.begin() + static_cast<std::ptrdiff_t>(At), Data.begin() + static_cast<std::ptrdiff_t>(At + Length));
}

// Returns a view and not a copy; it may be empty, and it is invalid once Data is resized.
std::span<std::uint8_t> Slice(Bytes &Data, std::size_t At, std::size_t Length) {
  At = std::min(At, Data.size());
  return std::span<std::uint8_t>(Data).subspan(At, std::min(Length, Data.size() - At));
}

// A file state as the walk reads it (the highest bit of the polarity-corrected
// byte), stored for the volume's polarity.
std::uint8_t StoredState(std::uint8_t State, bool Polarity) {
  // The conversion is its own inverse, so VolumeFiles uses it to read a state back: 0x07 is stored
  // as 0xF8 with polarity 1, and 0xF8 reads as 0x07.
  return Polarity ? static_cast<std::uint8_t>(~State) : State;
}

std::uint8_t SomeState(Mutation &M) {
  static constexpr std::uint8_t kStates[] = {
      kDataValid,
      kDataValid | EFI_FILE_MARKED_FOR_UPDATE,
      kDataValid | EFI_FILE_DELETED,
      kDataValid | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED,
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_HEADER_INVALID,
      EFI_FILE_HEADER_CONSTRUCTION,
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID,
      0x00,
      0x40,
      0x80,
  };
  // The weights run parallel to kStates, ten of each, so a state added to one list needs a partner
  // in the other. A complete file has 6 parts of 19; one time in eight any byte at all is taken.
  return M.OneIn(8) ? static_cast<std::uint8_t>(M.Below(256)) : kStates[M.Weighted({6, 2, 3, 1, 2, 1, 1, 1, 1, 1})];
}

// Yields 0 to Max bytes of one fill value with some mutation on top, so bodies are mostly uniform.
// The mutation is skipped for an empty body.
Bytes RandomBody(Mutation &M, std::size_t Max) {
  Bytes Body(M.Below(Max + 1), 0);
  const std::uint8_t Fill = static_cast<std::uint8_t>(M.Below(256));
  std::fill(Body.begin(), Body.end(), Fill);
  if (!Body.empty()) M.MutateBytes(Body);
  return Body;
}

}  // namespace

std::uint32_t Hints::Address(Mutation &M) const {
  switch (M.Weighted({5, 1, 1, 2})) {
    case 0:
      // Without known areas this falls through to the window's base, so the weight of the first
      // case is not lost.
      if (!Areas.empty()) return Areas[M.Below(Areas.size())].first;
      [[fallthrough]];
    case 1:
      return WindowBase;
    case 2:
      // A 4 KiB boundary in the last 256 KiB below 4 GiB, from 0xFFFC0000 to 0xFFFFF000.
      return static_cast<std::uint32_t>(0x100000000ULL - (M.Below(64) + 1) * 0x1000);
    default:
      // The window's size is tested first because a zero size leaves no offset to draw.
      return WindowSize == 0 ? static_cast<std::uint32_t>(M.Interesting(32, WindowBase))
                             : WindowBase + M.Below(WindowSize);
  }
}

std::uint32_t Hints::Length(Mutation &M, std::uint32_t Base) const {
  for (const auto &[AreaBase, AreaLength] : Areas) {
    // A base that belongs to a known area gets that area's real length two times in three, so
    // entries often describe regions that exist; otherwise a length is made up below.
    if (AreaBase == Base && !M.OneIn(3)) return AreaLength;
  }
  switch (M.Weighted({3, 1, 1, 2})) {
    case 0:
      return static_cast<std::uint32_t>((M.Below(64) + 1) * 0x1000);
    case 1:
      return 0;
    case 2:
      // The length that reaches exactly to 4 GiB: base 0xFFFF0000 gives 0x10000. For base 0 the
      // result wraps to 0.
      return static_cast<std::uint32_t>(0x100000000ULL - Base);
    default:
      return static_cast<std::uint32_t>(M.Interesting(32, 0x10000));
  }
}

// Three times in four this returns a name already collected, so that lookups and records meet. The
// stock names include the empty one, and a digit is sometimes added to give a near miss.
std::u16string Hints::Name(Mutation &M) const {
  if (!Names.empty() && !M.OneIn(4)) return Names[M.Below(Names.size())];
  static const std::u16string kNames[] = {u"BootTimeout", u"Language", u"SafeMode", u"A", u""};
  std::u16string Name = kNames[M.Below(std::size(kNames))];
  if (M.OneIn(3)) Name.push_back(static_cast<char16_t>(u'0' + M.Below(10)));
  return Name;
}

// The size counts the header too: 16 data bytes give 20, or 24 in the extended form. That form
// puts a marker in the 24-bit field and the real size in the next four bytes, so data too long for
// 24 bits needs Extended.
Bytes NewSection(std::uint8_t Type, std::span<const std::uint8_t> Data, bool Extended) {
  Bytes S(Extended ? 8 : 4, 0);
  const std::size_t Size = S.size() + Data.size();
  PutLe(S, 0, 3, Extended ? SECTION_SIZE_EXTENDED : Size);
  S[3] = Type;
  if (Extended) PutLe(S, 4, 4, Size);
  S.insert(S.end(), Data.begin(), Data.end());
  return S;
}

// Size covers header and body, so a 40-byte body behind the 24-byte header gives 64. The checksums
// are computed last because they cover the fields written before them and, if the attribute asks
// for it, the body.
Bytes NewFile(const EFI_GUID &Name, std::uint8_t Type, std::span<const std::uint8_t> Body, bool Polarity, bool Large) {
  Bytes F(Large ? kLargeFileHeader : kFileHeader, 0);
  const std::size_t Size = F.size() + Body.size();
  PutGuid(F, 0, Name);
  F[18] = Type;
  F[19] = Large ? FFS_ATTRIB_LARGE_FILE : 0;
  // A large file in PI's encoding leaves the 24-bit Size 0 when the size does not fit it.
  PutLe(F, 20, 3, Size > 0xFFFFFF ? 0 : Size);
  if (Large) PutLe(F, 24, 4, Size);
  F[23] = StoredState(kDataValid, Polarity);
  F.insert(F.end(), Body.begin(), Body.end());
  FixFileChecksums(F, 0, Polarity);
  return F;
}

// Returns the header and the files without filling up to FvLength, so the vector is usually
// shorter than the length it declares. Files start at multiples of 8, with erased bytes between
// them.
Bytes NewVolume(std::span<const Bytes> Files, bool Polarity, std::uint64_t FvLength) {
  Bytes V(kVolumeHeader, 0);
  for (const Bytes &F : Files) {
    V.resize(AlignUp(V.size(), 8), Erased(Polarity));
    V.insert(V.end(), F.begin(), F.end());
  }
  // A length of 0 means the smallest multiple of 4 KiB that leaves room for one more file header:
  // files ending at 0xFF0 need 0x1008 bytes and so get 0x2000.
  if (FvLength == 0) FvLength = std::max<std::uint64_t>(0x1000, AlignUp(V.size() + kFileHeader, 0x1000));
  PutGuid(V, 0x10, gEfiFirmwareFileSystem2Guid);
  PutLe(V, 0x20, 8, FvLength);
  PutLe(V, 0x28, 4, EFI_FVH_SIGNATURE);
  PutLe(V, 0x2C, 4, Polarity ? EFI_FVB2_ERASE_POLARITY : 0);
  PutLe(V, 0x30, 2, kVolumeHeader);
  V[0x37] = 2;  // Revision
  // The one block-map entry counts 4 KiB blocks. The 8 bytes after it stay zero from the vector's
  // construction and end the map.
  PutLe(V, 0x38, 4, FvLength / 0x1000);
  PutLe(V, 0x3C, 4, 0x1000);
  FixVolumeChecksum(V);
  return V;
}

// The end marker is added before the checksums are fixed, since the record walk used for that
// stops at it.
Bytes NewStore(std::span<const Bytes> Records) {
  Bytes S(STORE_HEADER_SIZE, 0);
  PutLe(S, 2, 2, STORE_HEADER_SIZE);
  for (const Bytes &R : Records) S.insert(S.end(), R.begin(), R.end());
  S.push_back(STORE_END_TYPE);
  FixStoreChecksums(S);
  return S;
}

// Byte 1, the checksum, stays zero in this and the other two record builders; FixStoreChecksums
// fills it in once the record is part of a store.
Bytes NewGuidRecord(std::uint16_t Index, const EFI_GUID &Guid) {
  Bytes R(sizeof(STORE_GUID_RECORD), 0);
  R[0] = STORE_TYPE_LIVE | GUID_RECORD;
  PutLe(R, 2, 2, R.size());
  PutLe(R, 4, 2, Index);
  PutGuid(R, 6, Guid);
  return R;
}

Bytes NewNameRecord(std::uint16_t Index, const std::u16string &Name) {
  // Room for one character more than the name holds. Those last two bytes stay zero and are the
  // terminator, so the name A gives a 10-byte record.
  Bytes R(sizeof(STORE_NAME_RECORD) + 2 * (Name.size() + 1), 0);
  R[0] = STORE_TYPE_LIVE | NAME_RECORD;
  PutLe(R, 2, 2, R.size());
  PutLe(R, 4, 2, Index);
  for (std::size_t I = 0; I < Name.size(); ++I) PutLe(R, 6 + 2 * I, 2, Name[I]);
  return R;
}

Bytes NewValueRecord(std::uint16_t GuidIndex, std::uint16_t NameIndex, std::span<const std::uint8_t> Data) {
  Bytes R(STORE_VALUE_DATA_OFFSET, 0);
  R[0] = STORE_TYPE_LIVE | VALUE_RECORD;
  // The field has 16 bits, so header and data together must stay below 64 KiB. The attributes
  // remain zero, which means scale 0: Size then counts plain bytes.
  PutLe(R, 2, 2, R.size() + Data.size());
  PutLe(R, 4, 2, GuidIndex);
  PutLe(R, 6, 2, NameIndex);
  R.insert(R.end(), Data.begin(), Data.end());
  return R;
}

// The table from its count onward, without the signature. Each entry should have kEntrySize bytes,
// because EntryCount later derives the count from the table's length.
Bytes NewTableTail(std::span<const Bytes> Entries) {
  Bytes T(2, 0);
  PutLe(T, 0, 2, Entries.size());
  for (const Bytes &E : Entries) T.insert(T.end(), E.begin(), E.end());
  return T;
}

Bytes WithSignature(const Bytes &TableTail) {
  Bytes Table(FLASH_MAP_SIGNATURE_SIZE + TableTail.size());
  std::memcpy(Table.data(), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE);
  std::copy(TableTail.begin(), TableTail.end(), Table.begin() + FLASH_MAP_SIGNATURE_SIZE);
  return Table;
}

Bytes NewTableEntry(std::uint16_t Kind, std::uint8_t AreaType, const EFI_GUID &AreaGuid, std::uint32_t Base,
                    std::uint32_t Length) {
  // Bytes 0 to 3, 23 and 28 to 31 are not set here and stay zero.
  Bytes E(kEntrySize, 0);
  PutGuid(E, 4, AreaGuid);
  PutLe(E, 20, 2, Kind);
  E[22] = AreaType;
  PutLe(E, 24, 4, Base);
  PutLe(E, 32, 4, Length);
  return E;
}

Bytes FlashMapFileBody(const Bytes &Store, const Bytes &TableTail) {
  Bytes Body = NewSection(EFI_SECTION_RAW, Store, false);
  // The second section must start on a 4-byte boundary. Aligning within the body is enough,
  // because both file header sizes are multiples of 4.
  Body.resize(AlignUp(Body.size(), 4), 0);
  const Bytes Section = NewSection(EFI_SECTION_RAW, WithSignature(TableTail), false);
  Body.insert(Body.end(), Section.begin(), Section.end());
  return Body;
}

// Sums the header as 16-bit words with the checksum field zeroed and stores the negated sum, so
// that all words add up to 0: a sum of 0x1234 gives 0xEDCC.
void FixVolumeChecksum(Bytes &Volume) {
  const std::size_t Length = std::min<std::size_t>(GetLe(Volume, 0x30, 2) & ~1ULL, Volume.size() & ~std::size_t{1});
  // The field occupies 0x32 and 0x33, so a header length that ends before 0x34 has no place for it
  // and the volume is left alone.
  if (Length < 0x34) return;
  PutLe(Volume, 0x32, 2, 0);
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < Length; I += 2) Sum = static_cast<std::uint16_t>(Sum + GetLe(Volume, I, 2));
  PutLe(Volume, 0x32, 2, static_cast<std::uint16_t>(0x10000 - Sum));
}

void FixFileChecksums(Bytes &Volume, std::size_t File, bool Polarity) {
  if (File + kFileHeader > Volume.size()) return;
  std::uint8_t *H = Volume.data() + File;
  const bool Large = (H[19] & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::size_t Header = Large ? kLargeFileHeader : kFileHeader;
  std::size_t Size = Large ? GetLe(Volume, File + 24, 4) : GetLe(Volume, File + 20, 3);
  // A damaged size may point past the volume; the body sum then covers just the bytes that exist.
  Size = std::min(Size, Volume.size() - File);
  // Without the checksum attribute the body byte is a fixed constant, so later edits to such a
  // body do not make it stale.
  if ((H[19] & FFS_ATTRIB_CHECKSUM) != 0 && Size > Header) {
    std::uint8_t Sum = 0;
    for (std::size_t I = Header; I < Size; ++I) Sum = static_cast<std::uint8_t>(Sum + H[I]);
    H[17] = static_cast<std::uint8_t>(0x100 - Sum);
  } else {
    H[17] = FFS_FIXED_CHECKSUM;
  }
  std::uint8_t Sum = 0;
  for (std::size_t I = 0; I < kFileHeader; ++I) {
    // Offsets 16 and 17 are the two checksums and 23 is the State, so changing a file's state
    // leaves its header sum valid.
    if (I != 16 && I != 17 && I != 23) Sum = static_cast<std::uint8_t>(Sum + H[I]);
  }
  H[16] = static_cast<std::uint8_t>(0x100 - Sum);
  (void)Polarity;  // the State is left out of the sum either way
}

// Makes bytes 1 up to the end of the header, and of each record, add up to 0 modulo 256. Byte 0 is
// outside the sum, so a changed type does not disturb a record's checksum.
void FixStoreChecksums(Bytes &Store) {
  const std::size_t HeaderLength = std::min<std::size_t>(GetLe(Store, 2, 2), Store.size());
  if (HeaderLength >= 2) {
    Store[1] = 0;
    std::uint8_t Sum = 0;
    for (std::size_t I = 1; I < HeaderLength; ++I) Sum = static_cast<std::uint8_t>(Sum + Store[I]);
    Store[1] = static_cast<std::uint8_t>(0x100 - Sum);
  }
  // The spans can be computed once up front because StoreRecords never reads the checksum bytes
  // that this loop rewrites.
  for (const RecordSpan &R : StoreRecords(Store)) {
    if (R.Length < 4 || R.Offset + R.Length > Store.size()) continue;
    Store[R.Offset + 1] = 0;
    std::uint8_t Sum = 0;
    for (std::size_t I = 1; I < R.Length; ++I) Sum = static_cast<std::uint8_t>(Sum + Store[R.Offset + I]);
    Store[R.Offset + 1] = static_cast<std::uint8_t>(0x100 - Sum);
  }
}

// Follows the files the way a reader would, but tolerates damage: sizes are cut to the bytes that
// exist and the number of files is capped. Offsets ascend, and MutateVolume relies on the last
// span to find where files end.
std::vector<FileSpan> VolumeFiles(std::span<const std::uint8_t> Volume) {
  std::vector<FileSpan> Files;
  const bool Polarity = VolumePolarity(Volume);
  std::size_t Offset = GetLe(Volume, 0x30, 2);
  if (const std::size_t Ext = GetLe(Volume, 0x34, 2); Ext != 0) {
    // Files begin behind the extension header, rounded up to 8: one at 0x48 with 20 bytes ends at
    // 0x5C, so the first file is at 0x60.
    Offset = AlignUp(Ext + GetLe(Volume, Ext + 0x10, 4), 8);
  }
  while (Offset + kFileHeader <= Volume.size() && Files.size() < kMaxFiles) {
    const std::uint8_t *H = Volume.data() + Offset;
    // A header made up entirely of erased bytes marks the start of the free space.
    if (std::all_of(H, H + kFileHeader, [&](std::uint8_t B) { return B == Erased(Polarity); })) break;
    const bool Large = (H[19] & FFS_ATTRIB_LARGE_FILE) != 0;
    const std::size_t Size24 = GetLe(Volume, Offset + 20, 3);
    const std::size_t Header = Large ? kLargeFileHeader : kFileHeader;
    std::size_t Whole = Large ? GetLe(Volume, Offset + 24, 4) : Size24;
    Whole = std::clamp(Whole, Header, Volume.size() - Offset);
    const std::uint8_t State = StoredState(H[23], Polarity);
    // True when header-invalid is the highest bit set, that is for states 0x20 to 0x3F. The size
    // of such a file means nothing, so the span and the step cover just its 24-byte header.
    const bool HeaderInvalid = State >= EFI_FILE_HEADER_INVALID && State < 2 * EFI_FILE_HEADER_INVALID;
    Files.push_back({Offset, Header, HeaderInvalid ? kFileHeader : Whole});
    // The step uses the 24-bit size when it is nonzero, also for a large file, so it can differ
    // from the span's own size.
    const std::size_t Step = HeaderInvalid ? kFileHeader : AlignUp(Size24 != 0 ? Size24 : Whole, 8);
    // A stored size of 1 to 16 rounds to less than a header. The file is still reported, but the
    // walk ends here, so each further round advances by at least 24 bytes.
    if (Step < kFileHeader) break;
    Offset += Step;
  }
  return Files;
}

// The bytes worth keeping: up to the end of the farthest file, rounded to 8, and one more header's
// room in which the walk can see free space. A single file ending at 0x88 gives 0xA0.
std::size_t VolumeExtent(std::span<const std::uint8_t> Volume) {
  std::size_t End = std::max<std::size_t>(GetLe(Volume, 0x30, 2), kVolumeHeader);
  for (const FileSpan &F : VolumeFiles(Volume)) End = std::max(End, F.Offset + F.Size);
  return std::min(Volume.size(), AlignUp(End, 8) + kFileHeader);
}

std::vector<RecordSpan> StoreRecords(std::span<const std::uint8_t> Store) {
  std::vector<RecordSpan> Records;
  std::size_t Offset = GetLe(Store, 2, 2);
  while (Offset + 4 <= Store.size() && Store[Offset] != STORE_END_TYPE && Records.size() < kMaxRecords) {
    const std::uint8_t Type = Store[Offset];
    // A record is live when its live bit is set and its superseded bit is not; both bits must be
    // looked at together.
    const bool Live = (Type & (STORE_TYPE_LIVE | STORE_TYPE_SUPERSEDED)) == STORE_TYPE_LIVE;
    std::size_t Length = GetLe(Store, Offset + 2, 2);
    if (!Live && (Type & 0x58) == 0x58) {
      Length = 4;
    } else if (Live && (Type & STORE_TYPE_KIND_MASK) == VALUE_RECORD && Length >= STORE_VALUE_DATA_OFFSET) {
      const unsigned Scale = (GetLe(Store, Offset + 8, 4) & VALUE_SCALE_MASK) >> VALUE_SCALE_SHIFT;
      // Beyond the 12 fixed bytes, Size counts units of 1, 16, 256 or 4096 bytes by scale code:
      // Size 14 with scale 1 covers 2 * 16 + 12 = 44 bytes.
      Length = ((Length - STORE_VALUE_DATA_OFFSET) << (4 * Scale)) + STORE_VALUE_DATA_OFFSET;
    }
    // A length below 4 cannot carry the walk past the record's own header, so the record is
    // reported as 4 bytes and is the last one.
    if (Length < 4) {
      Records.push_back({Offset, 4});
      break;
    }
    // The span is cut at the store's end, but the offset moves by the full length, which ends the
    // loop after a record that overhangs.
    Records.push_back({Offset, std::min(Length, Store.size() - Offset)});
    Offset += Length;
  }
  return Records;
}

std::size_t StoreExtent(std::span<const std::uint8_t> Store) {
  std::size_t End = std::min<std::size_t>(std::max<std::size_t>(GetLe(Store, 2, 2), STORE_HEADER_SIZE), Store.size());
  // Records come in ascending order, so the last assignment wins; without records the header's
  // length remains.
  for (const RecordSpan &R : StoreRecords(Store)) End = R.Offset + R.Length;
  return std::min(Store.size(), End + 1);  // the end marker's byte
}

void StoreNames(std::span<const std::uint8_t> Store, std::vector<std::u16string> &Into) {
  for (const RecordSpan &R : StoreRecords(Store)) {
    // The type must match exactly, so superseded names and those with extra bits are left out. The
    // limit of 64 counts names that Into already held.
    if (Store[R.Offset] != (STORE_TYPE_LIVE | NAME_RECORD) || Into.size() >= 64) continue;
    std::u16string Name;
    // Ends at the terminator or, for a name without one, at the end of the record.
    for (std::size_t At = R.Offset + 6; At + 2 <= R.Offset + R.Length && GetLe(Store, At, 2) != 0; At += 2) {
      Name.push_back(static_cast<char16_t>(GetLe(Store, At, 2)));
    }
    Into.push_back(std::move(Name));
  }
}

namespace {

// The table's entries, or none where the input holds none.
std::size_t EntryCount(const Bytes &Table, std::size_t CountAt) {
  // Counts whole entries by the bytes present and ignores the stored count: 80 bytes with CountAt
  // 0 give 78 / 36 = 2. The size test also keeps the subtraction from wrapping.
  return Table.size() <= CountAt + 2 ? 0 : (Table.size() - CountAt - 2) / kEntrySize;
}

}  // namespace

Bytes SomeEntry(Mutation &M, const Hints &H) {
  // Drawn once before the case is chosen, so that the length can be matched to this very base.
  const std::uint32_t Base = H.Address(M);
  switch (M.Weighted({3, 3, 2, 1})) {
    case 0:  // the main area
      return NewTableEntry(FLASH_MAP_KIND_HOB, FLASH_AREA_TYPE_MAIN, {}, Base, H.Length(M, Base));
    case 1:  // the store area
      return NewTableEntry(FLASH_MAP_KIND_AREA, 2, gConfigStoreAreaGuid, Base, H.Length(M, Base));
    case 2:
      return NewTableEntry(static_cast<std::uint16_t>(M.Below(3)), static_cast<std::uint8_t>(M.Interesting(8, 0xFE)),
                           M.Guid(), Base, H.Length(M, Base));
    default: {
      Bytes E(kEntrySize, 0);
      M.MutateBytes(E);
      return E;
    }
  }
}

namespace {

// Entry is the byte offset of the entry, not its number, and a whole entry must follow it.
void MutateEntryField(Bytes &Table, std::size_t Entry, Mutation &M, const Hints &H) {
  switch (M.Weighted({3, 3, 2, 4, 3, 1, 2})) {
    case 0:
      PutLe(Table, Entry + 20, 2, M.OneIn(4) ? M.Interesting(16, 1) : M.Below(3));
      break;
    case 1: {
      static constexpr std::uint8_t kTypes[] = {0, 1, 2, 4, 0xFE, 0xFF};
      Table[Entry + 22] = M.OneIn(4) ? static_cast<std::uint8_t>(M.Below(256)) : kTypes[M.Below(std::size(kTypes))];
      break;
    }
    case 2:
      PutGuid(Table, Entry + 4, M.Guid());
      break;
    case 3:
      PutLe(Table, Entry + 24, 4, M.OneIn(4) ? M.Interesting(32, GetLe(Table, Entry + 24, 4)) : H.Address(M));
      break;
    case 4:
      // Uses the base now stored in the entry, so a known area is likely to get its true length
      // back.
      PutLe(Table, Entry + 32, 4, H.Length(M, static_cast<std::uint32_t>(GetLe(Table, Entry + 24, 4))));
      break;
    case 5:  // the reserved fields, which the module must ignore
      PutLe(Table, Entry + 28, 4, M.Interesting(32, 0));
      Table[Entry + 23] = static_cast<std::uint8_t>(M.Below(256));
      break;
    default:
      M.MutateBytes(Slice(Table, Entry, kEntrySize));
      break;
  }
}

}  // namespace

// CountAt is where the 2-byte count lies, so the same code serves tables with and without the
// signature in front. A shorter input is first grown to hold an empty table.
void MutateTable(Bytes &Table, std::size_t CountAt, Mutation &M, const Hints &H) {
  if (Table.size() < CountAt + 2) Table.resize(CountAt + 2, 0);
  const std::size_t First = CountAt + 2;
  std::size_t N = EntryCount(Table, CountAt);
  // Five times in six the count is brought back in step with the entries. The two cases that aim
  // at a mismatch switch this off.
  bool Recount = !M.OneIn(6);
  switch (M.Weighted({2, 3, 2, 1, 1, 8})) {
    case 0:  // the count alone
      PutLe(Table, CountAt, 2, M.Interesting(16, N));
      Recount = false;
      break;
    case 1: {  // an entry added
      const std::size_t From = First + M.Below(N) * kEntrySize;
      const Bytes E = N != 0 && M.OneIn(3) ? Bytes(Table.begin() + static_cast<std::ptrdiff_t>(From),
                                                   Table.begin() + static_cast<std::ptrdiff_t>(From + kEntrySize))
                                           : SomeEntry(M, H);
      // N + 1 positions: before any of the entries or behind the last.
      Insert(Table, First + M.Below(N + 1) * kEntrySize, E);
      break;
    }
    case 2:  // an entry removed
      if (N != 0) Remove(Table, First + M.Below(N) * kEntrySize, kEntrySize);
      break;
    case 3:  // two swapped
      if (N >= 2) {
        const std::size_t A = First + M.Below(N) * kEntrySize, B = First + M.Below(N) * kEntrySize;
        std::swap_ranges(Table.begin() + static_cast<std::ptrdiff_t>(A),
                         Table.begin() + static_cast<std::ptrdiff_t>(A + kEntrySize),
                         Table.begin() + static_cast<std::ptrdiff_t>(B));
      }
      break;
    case 4:  // cut inside an entry or past the count
      // With two entries and the count at 0 this leaves 2 to 74 bytes, while the count still
      // claims two.
      Table.resize(First + M.Below(N * kEntrySize + 1));
      Recount = false;
      break;
    default:
      if (N == 0) {
        Insert(Table, First, SomeEntry(M, H));
      } else {
        MutateEntryField(Table, First + M.Below(N) * kEntrySize, M, H);
      }
      break;
  }
  if (Recount) PutLe(Table, CountAt, 2, EntryCount(Table, CountAt));
}

namespace {

std::uint16_t SomeIndex(const Bytes &Store, Mutation &M, std::size_t IndexAt) {
  // An index some record already has, so that references resolve.
  for (const RecordSpan &R : StoreRecords(Store)) {
    // Each record in turn has one chance in three, so early records are favoured; if none is
    // taken, a small or boundary index is made up.
    if (M.OneIn(3) && R.Length >= IndexAt + 2) return static_cast<std::uint16_t>(GetLe(Store, R.Offset + IndexAt, 2));
  }
  return static_cast<std::uint16_t>(M.OneIn(3) ? M.Interesting(16, 0) : M.Below(8));
}

Bytes SomeRecord(const Bytes &Store, Mutation &M, const Hints &H) {
  switch (M.Weighted({2, 3, 4, 1, 1, 1, 1})) {
    case 0:
      return NewGuidRecord(SomeIndex(Store, M, 4), M.OneIn(4) ? M.Guid() : gConfigVendorGuid);
    case 1:
      return NewNameRecord(SomeIndex(Store, M, 4), H.Name(M));
    case 2: {
      Bytes Data = RandomBody(M, M.OneIn(16) ? 256 : 8);
      Bytes R = NewValueRecord(SomeIndex(Store, M, 4), SomeIndex(Store, M, 4), Data);
      if (M.OneIn(5)) {  // scaled: DataLength, then the data, in a record of Size 12 + n units
        const unsigned Scale = 1 + M.Weighted({4, 3, 1});
        const std::size_t Unit = std::size_t{1} << (4 * Scale);
        const std::size_t Units = 1 + M.Below(2);
        PutLe(R, 8, 4, static_cast<std::uint64_t>(Scale) << VALUE_SCALE_SHIFT);
        PutLe(R, 2, 2, STORE_VALUE_DATA_OFFSET + Units);
        // The record must really span its expanded size, or the walk would step into what follows.
        // Scale 1 with 2 units has Size 14, takes 12 + 32 = 44 bytes and has an honest DataLength
        // of 16.
        R.resize(STORE_VALUE_DATA_OFFSET + Units * Unit, 0);
        PutLe(R, 12, 4, M.OneIn(4) ? M.Interesting(32, Units * Unit - 16) : Units * Unit - 16);
      }
      return R;
    }
    case 3: {  // stepped over: superseded, not live, or the 4-byte short skip
      Bytes R = NewValueRecord(0, 0, RandomBody(M, 12));
      static constexpr std::uint8_t kTypes[] = {0x53, 0x13, 0x03, 0x58, 0x5B, 0x20};
      R[0] = kTypes[M.Below(std::size(kTypes))];
      // The walk steps just 4 bytes for these types, so a longer record would leave its tail to be
      // read as records.
      if ((R[0] & 0x58) == 0x58) R.resize(4);
      return R;
    }
    case 4: {  // kind 0, live: passed over
      Bytes R(4 + M.Below(8), 0);
      R[0] = STORE_TYPE_LIVE;
      PutLe(R, 2, 2, R.size());
      return R;
    }
    case 5:
      // Placed between records, the marker hides those behind it from the walk, though their bytes
      // remain.
      return Bytes{STORE_END_TYPE};
    default: {
      Bytes R(4 + M.Below(24), 0);
      M.MutateBytes(R);
      return R;
    }
  }
}

void MutateRecordField(Bytes &Store, const RecordSpan &R, Mutation &M) {
  const std::size_t At = R.Offset;
  switch (M.Weighted({3, 3, 2, 2, 2, 1, 3})) {
    case 0: {  // the type's bits: live, superseded, short skip, kind
      static constexpr std::uint8_t kBits[] = {
          STORE_TYPE_LIVE, STORE_TYPE_SUPERSEDED, STORE_TYPE_SHORT_SKIP, 1, 2, 0x80, 0x20};
      // Toggles one bit, so the same edit may turn a feature on or off depending on the record.
      Store[At] = static_cast<std::uint8_t>(Store[At] ^ kBits[M.Below(std::size(kBits))]);
      break;
    }
    case 1:
      // Gives the record a Size near its walked length or at a boundary, which shifts where the
      // walk expects the next record.
      PutLe(Store, At + 2, 2, M.Interesting(16, R.Length));
      break;
    case 2:
      PutLe(Store, At + 4, 2, M.Interesting(16, GetLe(Store, At + 4, 2)));
      break;
    case 3:
      PutLe(Store, At + 6, 2, M.Interesting(16, GetLe(Store, At + 6, 2)));
      break;
    case 4:  // a value's scale code, or its DataLength
      if (M.OneIn(2)) {
        PutLe(Store, At + 8, 4,
              (GetLe(Store, At + 8, 4) & ~std::uint64_t{VALUE_SCALE_MASK}) |
                  (static_cast<std::uint64_t>(M.Below(4)) << VALUE_SCALE_SHIFT));
      } else {
        // The honest DataLength is the record's length less 16; this draws values around it, and
        // around 0 for records too short to have one.
        PutLe(Store, At + 12, 4, M.Interesting(32, R.Length > 16 ? R.Length - 16 : 0));
      }
      break;
    case 5:  // a name's terminator
      for (std::size_t C = At + 6; C + 2 <= At + R.Length; C += 2) {
        if (GetLe(Store, C, 2) == 0) {
          // Without its terminator the name runs on to the record's end, where StoreNames and
          // other readers must stop by length.
          PutLe(Store, C, 2, u'x');
          break;
        }
      }
      break;
    default:
      M.MutateBytes(Slice(Store, At, R.Length));
      break;
  }
}

}  // namespace

void MutateStore(Bytes &Store, std::size_t MaxSize, Mutation &M, const Hints &H) {
  // Anything shorter than a store header is replaced by an empty but valid store, so the header
  // edits below have their bytes.
  if (Store.size() < STORE_HEADER_SIZE) Store = NewStore({});
  const std::vector<RecordSpan> Records = StoreRecords(Store);
  // Where the next record belongs, normally the end marker's position. Inserting there keeps the
  // marker behind the new record.
  const std::size_t End = Records.empty() ? std::min<std::size_t>(GetLe(Store, 2, 2), Store.size())
                                          : Records.back().Offset + Records.back().Length;
  switch (M.Weighted({1, 5, 2, 1, 6, 2, 1})) {
    case 0:
      PutLe(Store, 2, 2, M.OneIn(2) ? STORE_HEADER_SIZE : M.Interesting(16, STORE_HEADER_SIZE));
      break;
    case 1: {  // a record added, where records are
      const std::size_t At = Records.empty() || M.OneIn(2) ? End : Records[M.Below(Records.size())].Offset;
      Insert(Store, At, SomeRecord(Store, M, H));
      break;
    }
    case 2:
      if (!Records.empty()) {
        const RecordSpan &R = Records[M.Below(Records.size())];
        if (M.OneIn(2)) {
          Remove(Store, R.Offset, R.Length);
        } else {
          const Bytes Copy(Store.begin() + static_cast<std::ptrdiff_t>(R.Offset),
                           Store.begin() + static_cast<std::ptrdiff_t>(R.Offset + R.Length));
          Insert(Store, M.OneIn(2) ? End : R.Offset, Copy);
        }
      }
      break;
    case 3: {  // a lookup that resolves: the vendor GUID, a name and a value naming both
      const std::uint16_t G = static_cast<std::uint16_t>(M.Below(4)), N = static_cast<std::uint16_t>(M.Below(64));
      Bytes Three = NewGuidRecord(G, gConfigVendorGuid);
      // The value uses the same G and N as the records before it, so the reference resolves within
      // the group. An older record with the same index may still answer first.
      const Bytes Name = NewNameRecord(N, H.Name(M)), Value = NewValueRecord(G, N, RandomBody(M, 16));
      Three.insert(Three.end(), Name.begin(), Name.end());
      Three.insert(Three.end(), Value.begin(), Value.end());
      Insert(Store, End, Three);
      break;
    }
    case 4:
      if (!Records.empty()) {
        MutateRecordField(Store, Records[M.Below(Records.size())], M);
      } else {
        Insert(Store, End, SomeRecord(Store, M, H));
      }
      break;
    case 5:  // the end: a marker, erased bytes, or none
      // Cuts off the marker and all behind it. Two times in three a marker returns, and half the
      // time up to 63 bytes of 0xFF or 0x00 follow.
      Store.resize(std::min(Store.size(), End));
      if (!M.OneIn(3)) Store.push_back(STORE_END_TYPE);
      if (M.OneIn(2)) Store.resize(Store.size() + M.Below(64), M.OneIn(2) ? 0xFF : 0x00);
      break;
    default:
      M.MutateBytes(Store, std::min(MaxSize, Store.size() + 64));
      break;
  }
  // The cut comes before the checksums are fixed, so they describe the bytes that remain. One time
  // in eight they are left as they are to reach the failure paths.
  if (Store.size() > MaxSize) Store.resize(MaxSize);
  if (!M.OneIn(8)) FixStoreChecksums(Store);
}

namespace {

// The sections of the file at F: offset and whole size, 4-aligned one after another.
std::vector<std::pair<std::size_t, std::size_t>> FileSections(const Bytes &Volume, const FileSpan &F) {
  std::vector<std::pair<std::size_t, std::size_t>> Sections;
  std::size_t At = F.Offset + F.HeaderSize;
  const std::size_t End = F.Offset + F.Size;
  while (At + 4 <= End && Sections.size() < 16) {
    std::size_t Size = GetLe(Volume, At, 3);
    if (Size == SECTION_SIZE_EXTENDED) Size = GetLe(Volume, At + 4, 4);
    // A size smaller than the section header would not move the walk forward.
    if (Size < 4) break;
    Size = std::min(Size, End - At);
    Sections.emplace_back(At, Size);
    At = AlignUp(At + Size, 4);
  }
  return Sections;
}

// The file's Size (and extended size) after its bytes grew or shrank by Delta.
void Resize(Bytes &Volume, const FileSpan &F, std::ptrdiff_t Delta) {
  // Starts from the size the walk found, not the stored one, so a damaged size is replaced by a
  // plausible one: 64 grown by 12 gives 76.
  const std::size_t Size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(F.Size) + Delta);
  if (F.HeaderSize == kLargeFileHeader) PutLe(Volume, F.Offset + 24, 4, Size);
  // A large file may keep its 24-bit size at 0, and that form is preserved; an ordinary file has
  // no other size field and is updated in any case.
  if (F.HeaderSize == kFileHeader || GetLe(Volume, F.Offset + 20, 3) != 0) PutLe(Volume, F.Offset + 20, 3, Size);
}

}  // namespace

Bytes SomeFile(Mutation &M, const Hints &H, bool Polarity) {
  switch (M.Weighted({4, 2, 1, 1})) {
    case 0: {  // a flash-map file: a store, then a table
      std::vector<Bytes> Records;
      for (unsigned I = 0, N = M.Below(4); I < N; ++I) Records.push_back(NewValueRecord(0, 0, RandomBody(M, 8)));
      // Inserted at the front after the values were made, so the store reads GUID, name, values.
      // All use index 0, so each value refers to the pair in front of it.
      Records.insert(Records.begin(), NewGuidRecord(0, gConfigVendorGuid));
      Records.insert(Records.begin() + 1, NewNameRecord(0, H.Name(M)));
      std::vector<Bytes> Entries;
      for (unsigned I = 0, N = 1 + M.Below(4); I < N; ++I) Entries.push_back(SomeEntry(M, H));
      return NewFile(gFlashMapFileGuid, EFI_FV_FILETYPE_FREEFORM,
                     FlashMapFileBody(NewStore(Records), NewTableTail(Entries)), Polarity, M.OneIn(6));
    }
    case 1: {  // raw data holding "_FLASH_MAP" somewhere
      Bytes Body = RandomBody(M, 64);
      // The signature may start at any offset of the body, aligned or not, including its very end.
      Insert(Body, M.Below(Body.size() + 1), WithSignature(NewTableTail(std::vector<Bytes>{SomeEntry(M, H)})));
      return NewFile(M.OneIn(2) ? gFlashMapFileGuid : M.Guid(), EFI_FV_FILETYPE_RAW, Body, Polarity, M.OneIn(8));
    }
    case 2:  // a pad file
      return NewFile(M.Guid(), EFI_FV_FILETYPE_FFS_PAD, Bytes(M.Below(64), Erased(Polarity)), Polarity, false);
    default:
      return NewFile(M.Guid(), static_cast<std::uint8_t>(M.Below(256)),
                     NewSection(EFI_SECTION_RAW, RandomBody(M, 32), M.OneIn(8)), Polarity, M.OneIn(8));
  }
}

namespace {

void MutateHeader(Bytes &Volume, Mutation &M, const Hints &H) {
  switch (M.Weighted({4, 1, 2, 2, 1, 2})) {
    case 0: {
      const std::uint64_t Length = GetLe(Volume, 0x20, 8);
      static constexpr std::uint64_t kLengths[] = {0x10000, 0x20000, 0x1000, 0};
      PutLe(
          Volume, 0x20, 8,
          M.OneIn(2) ? M.Interesting(64, M.OneIn(2) ? Length : Volume.size()) : kLengths[M.Below(std::size(kLengths))]);
      break;
    }
    case 1:
      // The stored states are not converted, so files read differently afterwards: 0xF8, a
      // complete file under polarity 1, is now taken as 0xF8 and not 0x07.
      PutLe(Volume, 0x2C, 4, GetLe(Volume, 0x2C, 4) ^ EFI_FVB2_ERASE_POLARITY);
      break;
    case 2:
      PutLe(Volume, 0x30, 2, M.Interesting(16, kVolumeHeader));
      break;
    case 3:  // an extension header, or none
      if (GetLe(Volume, 0x34, 2) == 0 || M.OneIn(3)) {
        // The header goes directly behind the volume header and pushes the files back; the walk
        // finds them again by rounding the end of the extension header up to 8.
        const std::size_t Ext = AlignUp(GetLe(Volume, 0x30, 2), 8);
        Bytes Header(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 0);
        PutGuid(Header, 0, M.Guid());
        PutLe(Header, 0x10, 4, M.OneIn(4) ? M.Interesting(32, Header.size()) : Header.size() + 8 * M.Below(3));
        // Sizes up to 64 get matching bytes, so 28 inserts 32. A larger false size inserts just
        // the 24 bytes of a rounded plain header, which keeps the volume small.
        Header.resize(AlignUp(GetLe(Header, 0x10, 4) <= 64 ? GetLe(Header, 0x10, 4) : Header.size(), 8), 0);
        Insert(Volume, Ext, Header);
        PutLe(Volume, 0x34, 2, M.OneIn(6) ? M.Interesting(16, Ext) : Ext);
      } else {
        PutLe(Volume, 0x34, 2, 0);
      }
      break;
    case 4:
      PutLe(Volume, 0x28, 4, M.OneIn(2) ? EFI_FVH_SIGNATURE ^ (1u << M.Below(32)) : EFI_FVH_SIGNATURE);
      break;
    default:
      M.MutateBytes(Slice(Volume, 0, kVolumeHeader));
      break;
  }
  (void)H;
}

// Files must not be empty, which MutateVolume ensures by giving this edit a weight of 0 when there
// are none.
void MutateFile(Bytes &Volume, const std::vector<FileSpan> &Files, std::size_t MaxSize, Mutation &M, const Hints &H) {
  const bool Polarity = VolumePolarity(Volume);
  const FileSpan F = Files[M.Below(Files.size())];
  bool Fix = !M.OneIn(8);
  switch (M.Weighted({4, 3, 3, 1, 2, 2, 2, 3, 3})) {
    case 0:
      Volume[F.Offset + 23] = StoredState(SomeState(M), Polarity);
      break;
    case 1: {
      const std::size_t Size = GetLe(Volume, F.Offset + 20, 3);
      static const std::size_t kSizes[] = {0, kFileHeader, kFileHeader + 4, 0xFFFFFF};
      PutLe(Volume, F.Offset + 20, 3, M.OneIn(3) ? kSizes[M.Below(std::size(kSizes))] : M.Interesting(24, Size));
      if (F.HeaderSize == kLargeFileHeader && M.OneIn(2)) {
        PutLe(Volume, F.Offset + 24, 4, M.Interesting(32, F.Size));
      }
      break;
    }
    case 2:
      PutGuid(Volume, F.Offset, M.OneIn(2) ? gFlashMapFileGuid : M.Guid());
      break;
    case 3:  // attributes: the large-file bit, the checksum bit, anything
      // Flipping the large-file bit moves no bytes, so what was body becomes extended header, or
      // the reverse.
      Volume[F.Offset + 19] = static_cast<std::uint8_t>(Volume[F.Offset + 19] ^ (M.OneIn(3)   ? M.Below(256)
                                                                                 : M.OneIn(2) ? FFS_ATTRIB_LARGE_FILE
                                                                                              : FFS_ATTRIB_CHECKSUM));
      Volume[F.Offset + 18] = M.OneIn(2) ? Volume[F.Offset + 18] : static_cast<std::uint8_t>(M.Below(256));
      break;
    case 4:  // removed, or copied after itself
      if (M.OneIn(2)) {
        // The padding goes with the file, which keeps the following file on its 8-byte boundary.
        Remove(Volume, F.Offset, AlignUp(F.Size, 8));
      } else {
        const Bytes Copy(Volume.begin() + static_cast<std::ptrdiff_t>(F.Offset),
                         Volume.begin() + static_cast<std::ptrdiff_t>(F.Offset + F.Size));
        Bytes Padded = Copy;
        Padded.resize(AlignUp(Copy.size(), 8), Erased(Polarity));
        Insert(Volume, F.Offset + AlignUp(F.Size, 8), Padded);
      }
      // F.Offset may now belong to another file or to none, and a copy brings its own checksums
      // along, so nothing is recomputed. The same holds for the insertion in the next case.
      Fix = false;
      break;
    case 5: {  // a new file before this one or after the last
      Bytes New = SomeFile(M, H, Polarity);
      New.resize(AlignUp(New.size(), 8), Erased(Polarity));
      const FileSpan &Last = Files.back();
      // Padding New to 8 beforehand keeps the files behind it aligned.
      Insert(Volume, M.OneIn(2) ? F.Offset : Last.Offset + AlignUp(Last.Size, 8), New);
      Fix = false;
      break;
    }
    case 6: {  // a section's header, or a section added
      auto Sections = FileSections(Volume, F);
      if (!Sections.empty() && M.OneIn(2)) {
        const auto [At, Size] = Sections[M.Below(Sections.size())];
        if (M.OneIn(2)) {
          Volume[At + 3] = static_cast<std::uint8_t>(M.OneIn(2) ? EFI_SECTION_RAW : M.Below(256));
        } else {
          PutLe(Volume, At, 3, M.OneIn(3) ? SECTION_SIZE_EXTENDED : M.Interesting(24, Size));
        }
      } else {
        Bytes Data = RandomBody(M, 24);
        if (M.OneIn(2)) {
          Data = WithSignature(NewTableTail(std::vector<Bytes>{SomeEntry(M, H)}));
        }
        Bytes S = NewSection(EFI_SECTION_RAW, Data, M.OneIn(6));
        S.resize(AlignUp(S.size(), 4), 0);
        // The new section goes to the front of the body or just before the last section, in both
        // cases at the start of a section.
        const std::size_t At = Sections.empty() || M.OneIn(2) ? F.Offset + F.HeaderSize : Sections.back().first;
        Insert(Volume, At, S);
        // The file's size grows by the padded section, or the last bytes of the body would fall
        // outside the file.
        Resize(Volume, F, static_cast<std::ptrdiff_t>(S.size()));
      }
      break;
    }
    case 7:  // the header's bytes
      M.MutateBytes(Slice(Volume, F.Offset, F.HeaderSize));
      break;
    default:  // the body's bytes
      // Just the first 256 body bytes are touched, so edits to a big file stay near its first
      // sections and table.
      M.MutateBytes(Slice(Volume, F.Offset + F.HeaderSize, std::min<std::size_t>(F.Size - F.HeaderSize, 256)));
      break;
  }
  if (Volume.size() > MaxSize) Volume.resize(MaxSize);
  if (Fix) FixFileChecksums(Volume, F.Offset, Polarity);
}

}  // namespace

void MutateVolume(Bytes &Volume, std::size_t MaxSize, Mutation &M, const Hints &H) {
  // Input too short for a volume header becomes an empty volume with the polarity the hints
  // suggest.
  if (Volume.size() < kVolumeHeader) Volume = NewVolume({}, H.Polarity, 0);
  const std::vector<FileSpan> Files = VolumeFiles(Volume);
  // With files present 12 parts of 18 go to a single file; without any, that case cannot be drawn.
  switch (M.Weighted({2, Files.empty() ? 0u : 12u, 3, 1})) {
    case 0:
      MutateHeader(Volume, M, H);
      break;
    case 1:
      MutateFile(Volume, Files, MaxSize, M, H);
      break;
    case 2: {  // a file where the files end
      const bool Polarity = VolumePolarity(Volume);
      Bytes New = SomeFile(M, H, Polarity);
      const std::size_t At =
          Files.empty() ? AlignUp(GetLe(Volume, 0x30, 2), 8) : Files.back().Offset + AlignUp(Files.back().Size, 8);
      // Insert would pull an offset past the end back to the end, so the gap is first filled with
      // erased bytes to put the file where the walk looks for it.
      if (Volume.size() < At) Volume.resize(At, Erased(Polarity));
      Insert(Volume, At, New);
      break;
    }
    default:  // cut or grown by erased bytes
      Volume.resize(M.OneIn(2) ? M.Below(Volume.size() + 1) : Volume.size() + M.Below(256),
                    Erased(VolumePolarity(Volume)));
      break;
  }
  // Cut first, then fix the header sum, as the cut may shorten the header too. One time in ten the
  // sum is left stale.
  if (Volume.size() > MaxSize) Volume.resize(MaxSize);
  if (!M.OneIn(10)) FixVolumeChecksum(Volume);
}

}  // namespace portolan::fuzz
