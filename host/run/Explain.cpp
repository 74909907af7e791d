// SPDX-License-Identifier: Apache-2.0
#include "run/Explain.h"

#include <cstring>
#include <memory>

#include "PiNames.h"
#include "bytes/LittleEndian.h"
#include "config/ConfigStoreReader.h"
#include "fv/FvWalk.h"
#include "guid/GuidText.h"
#include "platform/FlashRead.h"
#include "text/HexText.h"

namespace portolan::run {

using text::HexText;

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::uint32_t kFvhOffset = 0x28;
constexpr std::uint32_t kAttributesOffset = 0x2C;
constexpr std::uint32_t kHeaderLengthOffset = 0x30;
constexpr std::uint32_t kExtHeaderOffsetOffset = 0x34;
constexpr std::uint32_t kVolumeHeaderFixed = 0x38;  // up to the block map, as the check asks of the window
// Copies of a record's bytes tried as its place; a store made of look-alikes
// gets no offset rather than a run without bound.
constexpr unsigned kMaxCandidates = 256;

std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

std::uint8_t HighestBit(std::uint8_t V) {
  for (std::uint8_t Bit = 0x80; Bit != 0; Bit >>= 1) {
    if (V & Bit) return Bit;
  }
  return 0;
}

bool Corrupted(std::uint32_t Volume, std::uint64_t Length) {
  return VerifyFvFileHeaders(Volume, Length) == EFI_VOLUME_CORRUPTED;
}

// Why the walk refuses the file header at File, read as the walk reads it.
std::string HeaderReason(std::uint32_t Volume, std::uint32_t File) {
  EFI_FFS_FILE_HEADER H;
  UINT32 Attributes = 0;
  if (!FlashRead(File, &H, sizeof(H)) || !FlashRead32(std::uint64_t{Volume} + kAttributesOffset, &Attributes)) {
    return "the file header at " + Hex8(File) + " runs out of the flash window";
  }
  const bool Polarity = (Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const std::uint8_t State = HighestBit(Polarity ? static_cast<std::uint8_t>(~H.State) : H.State);
  const auto Size = static_cast<std::uint32_t>(bytes::ReadLe(H.Size, 0, sizeof(H.Size)));
  const std::string What = "file " + guid::FormatGuid(H.Name) + " at " + Hex8(File) + " (State " + HexText(H.State, 2) +
                           ", " + FfsFileStateName(State) + ")";
  if (State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE) {
    if (const std::uint8_t Sum = FfsHeaderChecksum(&H); Sum != 0) {
      return What + ": header checksum " + HexText(H.HeaderChecksum, 2) + ", expected " +
             HexText(static_cast<std::uint8_t>(H.HeaderChecksum - Sum), 2);
    }
    if (Size == 0) return What + ": Size 0, which would never move the walk on";
  }
  if (State == EFI_FILE_DELETED && Size == 0) return What + ": Size 0, which would never move the walk on";
  if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE && State != EFI_FILE_DELETED &&
      State != EFI_FILE_HEADER_INVALID) {
    return What + ": a state the walk refuses (only data valid, marked for update, deleted and header invalid pass)";
  }
  return What + ": the walk fails here";
}

// The offset of the first file, as the walk computes it; empty when the
// volume header's fields cannot be read.
std::optional<std::uint64_t> FirstFileOffset(std::uint32_t Volume) {
  UINT16 HeaderLength = 0;
  UINT16 ExtOffset = 0;
  if (!FlashRead16(std::uint64_t{Volume} + kHeaderLengthOffset, &HeaderLength) ||
      !FlashRead16(std::uint64_t{Volume} + kExtHeaderOffsetOffset, &ExtOffset)) {
    return std::nullopt;
  }
  if (ExtOffset == 0) return HeaderLength;
  UINT32 ExtSize = 0;
  const std::uint64_t Ext = std::uint64_t{Volume} + ExtOffset;
  if (!FlashRead32(Ext + OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), &ExtSize)) return std::nullopt;
  return ((Ext + ExtSize + 7) & ~std::uint64_t{7}) - Volume;
}

struct RegionRead {
  EFI_STATUS Status = EFI_NOT_FOUND;
  bool LeftOut = false;
};

// One store read as GetConfigValue reads it, with the caller's size and buffer.
RegionRead ReadRegion(std::uint32_t Base, std::uint32_t Size, const GetCall &Call, const std::u16string &Name,
                      const host::FoundationConfig &Config) {
  host::Foundation Quiet(Config);
  Quiet.Activate();
  RegionRead R;
  CONFIG_STORE *Store = nullptr;
  R.Status = OpenConfigStore(Base, Size, &Store);
  if (EFI_ERROR(R.Status)) return R;
  std::unique_ptr<std::uint8_t[]> Buffer;
  if (!Call.DataNull) Buffer = std::make_unique<std::uint8_t[]>(std::max<std::uint32_t>(Call.SizeIn, 1));
  UINT32 DataSize = Call.SizeIn;
  R.Status = ReadConfigValue(Store, Name.c_str(), &gConfigVendorGuid, &DataSize, Buffer.get());
  R.LeftOut = Store->RecordsLeftOut != 0;
  return R;
}

// Where and why the reader's parse of a region ended.
struct ParseEnd {
  CONFIG_STORE_EVENT Event = StoreEndRegion;
  std::uint64_t Offset = 0;
  std::uint8_t Type = 0;
  std::uint32_t Length = 0;
};

void NoteEnd(VOID *Context, CONFIG_STORE_EVENT Event, UINT64 Offset, UINT8 Type, UINT32 Length) {
  if (Event < StoreEndMarker) return;  // a record met: the parse goes on
  *static_cast<ParseEnd *>(Context) = ParseEnd{Event, Offset, Type, Length};
}

std::string At(std::uint64_t Offset) { return "+" + HexText(Offset, 4); }

// Why the store region [Base, Base + Size) answered Status, as the reader
// sees it; empty when it answered with the value or its size.
std::string StoreReason(std::uint32_t Base, std::uint32_t Size, const RegionRead &Read, std::uint32_t WindowBase) {
  switch (Read.Status) {
    case EFI_SUCCESS:
    case EFI_BUFFER_TOO_SMALL:
      return {};
    case EFI_NOT_FOUND:
      return Read.LeftOut ? "no value of that name among the records it kept; some live records found no pool"
                          : "it holds no value of that name under gConfigVendorGuid";
    case EFI_OUT_OF_RESOURCES:
      return "pool ran out while it was read";
    default:
      break;
  }
  if (Base == 0 || Size == 0) return "its region has base " + Hex8(Base) + " and size " + std::to_string(Size);
  const std::string Region = "its region at " + Hex8(Base);
  if (Base < WindowBase) {
    return Region + " starts below the flash window " + Hex8(WindowBase) + "-0xFFFFFFFF: the module cannot read it";
  }
  ParseEnd End;
  ObserveConfigStore(Base, Size, NoteEnd, &End);
  const std::string Past = " runs past the region's end at " + At(Size);
  switch (End.Event) {
    case StoreNoHeaderLength:
      return Region + " is too short for its header's HeaderLength (" + std::to_string(Size) + " bytes)";
    case StoreHeaderPastEnd:
      return "the record header at " + At(End.Offset) + Past;
    case StoreFieldsPastEnd:
      return "the value record at " + At(End.Offset) + " has its Attributes past the region's end at " + At(Size);
    case StoreLengthZero:
      return "the record at " + At(End.Offset) + " (Type " + HexText(End.Type, 2) +
             ") has a length of 0, which would never move the parse on";
    case StoreRecordPastEnd:
      return "the live record at " + At(End.Offset) + " (Type " + HexText(End.Type, 2) + ", " +
             std::to_string(End.Length) + " bytes)" + Past;
    default:
      return "the reader refuses " + Region;
  }
}

// The offset of the record that the reader answers Name with. The reader
// keeps copies only, so the record is found by its bytes and proved by the
// reader itself: a store cut right after the true record still opens, finds
// the same value and has it as its last value record; an earlier copy of the
// same bytes would have been found first.
std::optional<std::uint32_t> RecordOffset(std::uint32_t Base, std::uint32_t Size, const std::u16string &Name,
                                          const host::FoundationConfig &Config) {
  std::vector<std::uint8_t> Record;
  {
    host::Foundation Quiet(Config);
    Quiet.Activate();
    CONFIG_STORE *Store = nullptr;
    VOID *Value = nullptr;
    if (EFI_ERROR(OpenConfigStore(Base, Size, &Store)) ||
        EFI_ERROR(FindConfigValue(Store, Name.c_str(), &gConfigVendorGuid, &Value))) {
      return std::nullopt;
    }
    const auto *Bytes = static_cast<const std::uint8_t *>(Value);
    Record.assign(Bytes, Bytes + ValueRecordSize(Value));
  }
  const std::uint64_t Available = std::min<std::uint64_t>(Size, k4GiB - Base);
  const auto *Region = static_cast<const std::uint8_t *>(FlashRange(Base, static_cast<std::uint32_t>(Available)));
  if (Region == nullptr || Record.empty() || Record.size() > Available) return std::nullopt;
  // One Foundation for the cut stores while its pool lasts: a fresh one for
  // each would cost its whole heap every time.
  std::unique_ptr<host::Foundation> Quiet;
  auto Fresh = [&] {
    Quiet.reset();
    Quiet = std::make_unique<host::Foundation>(Config);
    Quiet->Activate();
  };
  Fresh();
  unsigned Candidates = 0;
  for (std::uint64_t At = 0; At + Record.size() <= Available && Candidates < kMaxCandidates; ++At) {
    if (Region[At] != Record[0] || std::memcmp(Region + At, Record.data(), Record.size()) != 0) continue;
    ++Candidates;
    const std::uint32_t CutSize = static_cast<std::uint32_t>(At + Record.size());
    CONFIG_STORE *Cut = nullptr;
    EFI_STATUS Status = OpenConfigStore(Base, CutSize, &Cut);
    if (Status == EFI_OUT_OF_RESOURCES || (!EFI_ERROR(Status) && Cut->RecordsLeftOut != 0)) {
      Fresh();
      Status = OpenConfigStore(Base, CutSize, &Cut);
    }
    VOID *Value = nullptr;
    if (EFI_ERROR(Status) || EFI_ERROR(FindConfigValue(Cut, Name.c_str(), &gConfigVendorGuid, &Value)) ||
        Cut->ValueList.BackLink == &Cut->ValueList) {
      continue;
    }
    const auto *Last = reinterpret_cast<const STORE_LIST_NODE *>(Cut->ValueList.BackLink);
    if (Last->Record == Value) return static_cast<std::uint32_t>(At);
  }
  return std::nullopt;
}

struct MainArea {
  std::uint32_t Base;
  std::uint64_t Length;
};

// The first flash map record of the main area type in the HOB list, as the
// check finds it: named gFlashMapHobGuid and long enough to hold a record.
std::optional<MainArea> PublishedMain(const std::vector<HobRecord> &Hobs) {
  for (const HobRecord &H : Hobs) {
    if (!H.Name || std::memcmp(&*H.Name, &gFlashMapHobGuid, sizeof(EFI_GUID)) != 0) continue;
    if (H.Length < FLASH_AREA_HOB_LENGTH || H.Payload.size() < sizeof(FLASH_AREA_RECORD)) continue;
    FLASH_AREA_RECORD Record;
    std::memcpy(&Record, H.Payload.data(), sizeof(Record));
    if (Record.AreaType == FLASH_AREA_TYPE_MAIN) {
      return MainArea{static_cast<std::uint32_t>(Record.Entries[0].Base), Record.Entries[0].Length};
    }
  }
  return std::nullopt;
}

// Why the check finds the main area's volume sound or damaged, and where.
MainVolumeCheck ExplainArea(const MainArea &Main, bool LeftOut) {
  const std::string Note = LeftOut ? " (its entry got no HOB: tested from the table)" : "";
  return ExplainVolumeWalk(Main.Base, Main.Length, "the main area at " + Hex8(Main.Base) + Note, Note);
}

}  // namespace

MainVolumeCheck ExplainVolumeWalk(std::uint32_t Base, std::uint64_t Length, const std::string &Area,
                                  const std::string &Note) {
  MainVolumeCheck M;
  M.Tested = true;
  M.Base = Base;
  M.Length = Length;
  M.Sound = false;
  UINT32 Signature = 0;
  if (FlashRange(M.Base, kVolumeHeaderFixed) == nullptr) {
    M.Reason = Area + " holds no volume header inside the flash window";
    M.Address = M.Base;
    return M;
  }
  if (!FlashRead32(std::uint64_t{M.Base} + kFvhOffset, &Signature) || Signature != EFI_FVH_SIGNATURE) {
    M.Reason = "no \"_FVH\" at " + Hex8(M.Base + kFvhOffset) + " (the word there is " + Hex8(Signature) + "): " + Area +
               " holds no volume";
    M.Address = M.Base + kFvhOffset;
    return M;
  }
  if (!Corrupted(M.Base, M.Length)) {
    M.Sound = true;
    M.Reason = "sound: every file header the walk meets up to the area's length " + HexText(M.Length) + " is intact";
    M.Reason += Note;
    return M;
  }
  // The walk visits the file at offset O only when the length exceeds O + 24:
  // the shortest length that fails names the file header that fails.
  const std::optional<std::uint64_t> First = FirstFileOffset(M.Base);
  if (!First || *First > M.Length || Corrupted(M.Base, *First)) {
    M.Reason = Area + ": the volume header leaves the walk no first file within the area's length " + HexText(M.Length);
    M.Address = M.Base;
    return M;
  }
  std::uint64_t Good = *First;
  std::uint64_t Bad = M.Length;
  while (Bad - Good > 1) {
    const std::uint64_t Mid = Good + (Bad - Good) / 2;
    (Corrupted(M.Base, Mid) ? Bad : Good) = Mid;
  }
  const std::uint32_t File = static_cast<std::uint32_t>(M.Base + (Bad - sizeof(EFI_FFS_FILE_HEADER) - 1));
  M.Address = File;
  M.Reason = HeaderReason(M.Base, File) + Note;
  return M;
}

MainVolumeCheck ExplainMainVolume(std::optional<std::uint32_t> FlashMap, const std::vector<HobRecord> &Hobs) {
  MainVolumeCheck M;
  if (!FlashMap) {
    M.Reason = "no flash map table, so nothing is published or tested";
    return M;
  }
  UINT16 NumEntries = 0;
  if (!FlashRead16(std::uint64_t{*FlashMap} + OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries), &NumEntries)) {
    M.Reason = "the table's header is unreadable, so nothing is published or tested";
    return M;
  }
  std::optional<MainArea> TableMain;
  std::optional<std::size_t> KindOne;
  for (std::size_t I = 0; I < NumEntries; ++I) {
    const std::uint64_t At = std::uint64_t{*FlashMap} + sizeof(FLASH_MAP_TABLE_HEADER) + I * sizeof(FLASH_MAP_ENTRY);
    FLASH_MAP_ENTRY E;
    if (!FlashRead(At, &E, sizeof(E))) break;
    if (E.AreaType != FLASH_AREA_TYPE_MAIN) continue;
    if (E.Kind == FLASH_MAP_KIND_HOB) {
      TableMain = MainArea{E.Base, E.Length};
      break;
    }
    if (!KindOne && E.Kind == FLASH_MAP_KIND_AREA) KindOne = I;
  }
  // The check tests the published record and, when the table's first main
  // entry got no HOB, that entry too: an entry whose area equals the published
  // one's gives the same verdict, so it counts as published.
  const std::optional<MainArea> Published = PublishedMain(Hobs);
  std::vector<std::pair<MainArea, bool>> Tested;  // the area, whether its entry was left out
  if (Published) Tested.emplace_back(*Published, false);
  if (TableMain && !(Published && Published->Base == TableMain->Base && Published->Length == TableMain->Length)) {
    Tested.emplace_back(*TableMain, true);
  }
  if (Tested.empty()) {
    M.Reason = "the table has no Kind 0 entry of area type 1, so no main volume is tested";
    if (KindOne) M.Reason += " (entry [" + std::to_string(*KindOne) + "] is of Kind 1, which is never tested)";
    return M;
  }
  for (const auto &[Area, LeftOut] : Tested) {
    MainVolumeCheck V = ExplainArea(Area, LeftOut);
    if (!V.Sound) return V;
  }
  return ExplainArea(Tested.front().first, Tested.front().second);
}

ValueSource ExplainValue(const GetAnswer &Get, const std::vector<HobRecord> &Hobs, const Located &Found,
                         const host::FoundationConfig &Config, std::uint32_t WindowBase) {
  ValueSource V;
  V.Name = Get.Name;
  std::uint32_t PrimaryBase = 0;
  std::uint32_t PrimarySize = 0;
  for (const HobRecord &H : Hobs) {
    if (!H.Name || std::memcmp(&*H.Name, &gConfigStoreAreaGuid, sizeof(EFI_GUID)) != 0) continue;
    if (H.Length < FLASH_AREA_HOB_LENGTH || H.Payload.size() < sizeof(FLASH_AREA_RECORD)) break;
    FLASH_AREA_RECORD Record;
    std::memcpy(&Record, H.Payload.data(), sizeof(Record));
    PrimaryBase = static_cast<std::uint32_t>(Record.Entries[0].Base);
    PrimarySize = static_cast<std::uint32_t>(Record.Entries[0].Length);
    break;
  }
  auto Holds = [](EFI_STATUS S) { return S == EFI_SUCCESS || S == EFI_BUFFER_TOO_SMALL; };
  const RegionRead Primary = ReadRegion(PrimaryBase, PrimarySize, Get.Final, Get.Name, Config);
  V.PrimaryStatus = Primary.Status;
  V.PrimaryReason = StoreReason(PrimaryBase, PrimarySize, Primary, WindowBase);
  std::uint32_t Base = PrimaryBase;
  std::uint32_t Size = PrimarySize;
  if (Holds(Primary.Status)) {
    V.Store = "primary";
  } else if (Primary.Status == EFI_OUT_OF_RESOURCES || (Primary.Status == EFI_NOT_FOUND && Primary.LeftOut)) {
    return V;  // final: the primary may have held the value
  } else {
    Base = static_cast<std::uint32_t>(Found.FileDataBase);
    Size = Found.FileDataSize;
    const RegionRead Fallback = ReadRegion(Base, Size, Get.Final, Get.Name, Config);
    V.FallbackStatus = Fallback.Status;
    V.FallbackReason = StoreReason(Base, Size, Fallback, WindowBase);
    if (!Holds(*V.FallbackStatus)) return V;
    V.Store = "fallback";
  }
  V.StoreBase = Base;
  V.RecordOffset = RecordOffset(Base, Size, Get.Name, Config);
  return V;
}

}  // namespace portolan::run
