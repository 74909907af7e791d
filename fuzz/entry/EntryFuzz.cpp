// The whole entry over an arbitrary window, then the PPIs queried as another
// module would. What must hold for every input:
// - the entry finds a table exactly when LocateFlashMap alone does, and when it
//   does not, it returns EFI_NOT_FOUND with the HOB list, the PPI database and
//   the boot mode untouched;
// - an error is returned exactly when SetBootMode, InstallPpi or AllocatePool
//   failed, the failing call is the last one made, and its status (for
//   AllocatePool: EFI_OUT_OF_RESOURCES) is the one returned;
// - the HOB list stays sound, and every HOB the module made is one of its three
//   kinds with the fields its table entry or file gives;
// - FindAreaEntries answers from the earliest matching flash map HOB or leaves
//   its out-values alone; GetConfigValue never reports more bytes than the
//   buffer held, and leaves buffer and size alone when it fails.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "FlashMapPpi.h"
#include "ConfigPpi.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fv/FvWalk.h"
#include "startup/Startup.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

constexpr std::uint32_t kStep = 0x10000;
constexpr std::uint16_t kMaxTableEntries = 2048;

std::uint32_t ReadU32(std::span<const std::uint8_t> Image, std::uint32_t Base, std::uint32_t Address, bool *Ok) {
  std::uint64_t Offset = static_cast<std::uint64_t>(Address) - Base;
  if (Address < Base || Offset + 4 > Image.size()) {
    *Ok = false;
    return 0;
  }
  std::uint32_t Value;
  std::memcpy(&Value, Image.data() + Offset, 4);
  return Value;
}

std::uint32_t HighestVolume(std::span<const std::uint8_t> Image, std::uint32_t Base) {
  for (std::uint64_t Address = FLASH_WINDOW_END - kStep; Address >= Base; Address -= kStep) {
    bool Ok = true;
    if (ReadU32(Image, Base, static_cast<std::uint32_t>(Address) + 0x28, &Ok) == EFI_FVH_SIGNATURE && Ok) {
      return static_cast<std::uint32_t>(Address);
    }
  }
  return static_cast<std::uint32_t>(FLASH_WINDOW_END - kStep);
}

bool InWindow(std::uint32_t Base, std::uint32_t Size, std::uint32_t Address, std::uint64_t Length) {
  return Address >= Base && static_cast<std::uint64_t>(Address) - Base + Length <= Size;
}

template <typename T>
T Field(const void *Hob, std::size_t Offset) {
  T Value;
  std::memcpy(&Value, static_cast<const std::uint8_t *>(Hob) + Offset, sizeof(T));
  return Value;
}

bool IsGuid(const void *P, const EFI_GUID &G) { return std::memcmp(P, &G, sizeof(G)) == 0; }

bool IsZero(const void *P, std::size_t N) {
  auto *B = static_cast<const std::uint8_t *>(P);
  for (std::size_t I = 0; I < N; ++I) {
    if (B[I] != 0) {
      return false;
    }
  }
  return true;
}

bool Failed(const host::CallRecord &Call) { return EFI_ERROR(Call.Status); }

bool Counts(host::Service S) {
  return S == host::Service::InstallPpi || S == host::Service::SetBootMode || S == host::Service::AllocatePool;
}

host::Service ServiceOf(FaultService F) {
  switch (F) {
    case FaultService::CreateHob:
      return host::Service::CreateHob;
    case FaultService::AllocatePool:
      return host::Service::AllocatePool;
    case FaultService::InstallPpi:
      return host::Service::InstallPpi;
    case FaultService::SetBootMode:
      return host::Service::SetBootMode;
  }
  return host::Service::CreateHob;
}

struct TableEntry {
  EFI_GUID AreaGuid;
  std::uint16_t Kind;
  std::uint8_t AreaType;
  std::uint32_t Base;
  std::uint32_t Length;
};

// The table's published entries (Kind 0 and 1) as far as they lie in the window.
std::vector<TableEntry> PublishedEntries(std::span<const std::uint8_t> Image, std::uint32_t WindowBase,
                                         std::uint32_t Table, bool *Whole) {
  std::vector<TableEntry> Entries;
  std::uint64_t Offset = static_cast<std::uint64_t>(Table) - WindowBase;
  std::uint16_t Count;
  std::memcpy(&Count, Image.data() + Offset + 10, 2);
  *Whole = Offset + 12 + 36ULL * Count <= Image.size();
  for (std::uint32_t I = 0; I < Count; ++I) {
    std::uint64_t At = Offset + 12 + 36ULL * I;
    if (At + 36 > Image.size()) {
      break;
    }
    FLASH_MAP_ENTRY E;
    std::memcpy(&E, Image.data() + At, sizeof(E));
    if (E.Kind == FLASH_MAP_KIND_HOB || E.Kind == FLASH_MAP_KIND_AREA) {
      Entries.push_back({E.AreaGuid, E.Kind, E.AreaType, E.Base, E.Length});
    }
  }
  return Entries;
}

struct Search {
  bool Found = false;
  UINT32 FlashMap = FLASH_MAP_NONE;
  UINT64 FileDataBase = 0;
  UINT32 FileDataSize = 0;
};

// The three stages as the search is laid down, over the module's own volume
// walk (fuzzed on its own): the fixed volume, the volumes below the boot
// volume, the raw scan. Only for a boot volume inside the window: what a
// Foundation that answers anything else means is the implementation's choice.
Search ReferenceSearch(std::span<const std::uint8_t> Image, std::uint32_t Base, std::uint32_t BootFv) {
  Search R;
  auto Walk = [&](std::uint32_t Volume) {
    bool Ok = true;
    if (ReadU32(Image, Base, Volume + 0x28, &Ok) != EFI_FVH_SIGNATURE || !Ok ||
        !InWindow(Base, static_cast<std::uint32_t>(Image.size()), Volume + 0x20, 8)) {
      return false;
    }
    std::uint64_t Length;
    std::memcpy(&Length, Image.data() + (Volume + 0x20 - Base), 8);
    return FindFlashMapInFv(Volume, Length, &R.FileDataBase, &R.FileDataSize, &R.FlashMap) == EFI_SUCCESS &&
           R.FlashMap != FLASH_MAP_NONE;
  };
  R.Found = Walk(FIXED_FLASH_MAP_VOLUME);
  for (std::uint32_t V = BootFv - VOLUME_SEARCH_STEP; !R.Found && V > FLASH_SEARCH_FLOOR; V -= VOLUME_SEARCH_STEP) {
    R.Found = Walk(V);
  }
  for (std::uint32_t A = BootFv; !R.Found && A > FLASH_SEARCH_FLOOR; A -= RAW_SCAN_STEP) {
    if (InWindow(Base, static_cast<std::uint32_t>(Image.size()), A, FLASH_MAP_SIGNATURE_SIZE) &&
        std::memcmp(Image.data() + (A - Base), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0) {
      R.Found = true;
      R.FlashMap = A;
    }
  }
  return R;
}

void CheckAreaRecord(const EFI_HOB_GUID_TYPE *Hob, std::uint8_t HobFill) {
  FLASH_AREA_RECORD R;
  std::memcpy(&R, Hob + 1, sizeof(R));
  const auto &E = R.Entries[0];
  FUZZ_CHECK(R.NumEntries == 1, "an area record carries one entry");
  FUZZ_CHECK(E.Reserved == 0 && (E.Base >> 32) == 0 && (E.Length >> 32) == 0,
             "an area entry's reserved word and upper halves are 0");
  if (E.Attributes == FLASH_AREA_ATTRIB_FLASH_MAP_HOB) {
    FUZZ_CHECK(IsGuid(&Hob->Name, gFlashMapHobGuid), "a flash map HOB is named gFlashMapHobGuid");
    FUZZ_CHECK(IsZero(R.Reserved, 3), "a flash map record's reserved bytes are 0");
    const EFI_GUID *TypeGuid = nullptr;
    if (R.AreaType == 0 || R.AreaType == 1) {
      TypeGuid = &gEfiFirmwareFileSystem2Guid;
    } else if (R.AreaType == 0xFE) {
      TypeGuid = &gAreaTypeFeGuid;
    }
    if (TypeGuid != nullptr) {
      FUZZ_CHECK(IsGuid(&R.AreaTypeGuid, *TypeGuid) && IsGuid(&E.FileSystemGuid, gEfiFirmwareVolumeBlockProtocolGuid),
                 "a flash map record's GUIDs follow its area type");
    } else {
      FUZZ_CHECK(IsZero(&R.AreaTypeGuid, 16) && IsZero(&E.FileSystemGuid, 16),
                 "a flash map record of another area type has zero GUIDs");
    }
  } else {
    FUZZ_CHECK(E.Attributes == FLASH_AREA_ATTRIB_AREA_HOB, "an area record's Attributes are 5 or 6");
    FUZZ_CHECK(R.Reserved[0] == HobFill && R.Reserved[1] == HobFill && R.Reserved[2] == HobFill,
               "an area HOB's reserved bytes keep what CreateHob left");
    FUZZ_CHECK(IsZero(&R.AreaTypeGuid, 16) && IsZero(&E.FileSystemGuid, 16), "an area HOB has zero GUIDs");
  }
}

void RunAreaQuery(const host::Foundation &Pei, const FLASH_MAP_PPI *Ppi, std::uint8_t AreaType) {
  const EFI_HOB_GUID_TYPE *Expected = nullptr;
  for (auto *Hob : GuidHobs(Pei)) {
    if (IsGuid(&Hob->Name, gFlashMapHobGuid) && Hob->Header.HobLength >= FLASH_AREA_HOB_LENGTH &&
        Field<std::uint8_t>(Hob, 27) == AreaType) {
      Expected = Hob;
      break;
    }
  }
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  std::uint32_t NumEntries = kUntouched;
  auto *Untouched = reinterpret_cast<FLASH_AREA_ENTRY *>(&NumEntries);
  FLASH_AREA_ENTRY *Entries = Untouched;
  EFI_STATUS Status =
      Ppi->FindAreaEntries(nullptr, const_cast<FLASH_MAP_PPI *>(Ppi), AreaType, nullptr, &NumEntries, &Entries);
  if (Expected == nullptr) {
    FUZZ_CHECK(Status == EFI_NOT_FOUND, "FindAreaEntries answers a type no flash map HOB carries");
    FUZZ_CHECK(NumEntries == kUntouched && Entries == Untouched, "FindAreaEntries wrote out-values on NOT_FOUND");
    return;
  }
  FUZZ_CHECK(Status == EFI_SUCCESS, "FindAreaEntries misses a flash map HOB of the asked type");
  FUZZ_CHECK(NumEntries == Field<std::uint32_t>(Expected, 44), "FindAreaEntries' NumEntries is the record's");
  FUZZ_CHECK(reinterpret_cast<const std::uint8_t *>(Entries) == reinterpret_cast<const std::uint8_t *>(Expected) + 48,
             "FindAreaEntries points at the earliest matching record's Entries[0]");
}

void RunGetQuery(const CONFIG_PPI *Ppi, const GetQuery &Q) {
  std::u16string Name = Q.Name;  // terminated by the string itself
  std::uint32_t SizeIn = Q.DataSize;
  auto *Data = Q.NullData ? nullptr : static_cast<std::uint8_t *>(std::malloc(SizeIn == 0 ? 1 : SizeIn));
  if (Data != nullptr) {
    std::memset(Data, 0x5A, SizeIn);
  }
  std::uint32_t DataSize = SizeIn;
  EFI_STATUS Status = Ppi->GetConfigValue(nullptr, const_cast<CONFIG_PPI *>(Ppi), Q.NullName ? nullptr : Name.c_str(),
                                          Q.NullDataSize ? nullptr : &DataSize, Data);
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL || Status == EFI_NOT_FOUND ||
                 Status == EFI_INVALID_PARAMETER || Status == EFI_CRC_ERROR || Status == EFI_OUT_OF_RESOURCES,
             "GetConfigValue returned an undocumented status");
  bool Untouched = true;
  if (Data != nullptr) {
    for (std::uint32_t I = (Status == EFI_SUCCESS ? DataSize : 0); I < SizeIn; ++I) {
      Untouched = Untouched && Data[I] == 0x5A;
    }
  }
  if (Q.NullDataSize) {
    FUZZ_CHECK(EFI_ERROR(Status), "GetConfigValue succeeded without a DataSize");
    FUZZ_CHECK(Untouched, "GetConfigValue wrote the buffer without a DataSize");
  } else if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(Data != nullptr, "GetConfigValue succeeded with a null buffer");
    FUZZ_CHECK(DataSize <= SizeIn, "GetConfigValue reported more bytes than the buffer held");
    FUZZ_CHECK(Untouched, "GetConfigValue wrote past the value's length");
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    FUZZ_CHECK(DataSize > SizeIn, "EFI_BUFFER_TOO_SMALL for a value that fits");
    FUZZ_CHECK(Untouched, "GetConfigValue wrote a buffer it found too small");
  } else {
    FUZZ_CHECK(DataSize == SizeIn, "GetConfigValue changed DataSize on failure");
    FUZZ_CHECK(Untouched, "GetConfigValue wrote the buffer on failure");
  }
  std::free(Data);
}

}  // namespace

Bytes EncodeEntryInput(const EntryInput &P, std::span<const std::uint8_t> Image) {
  // What DecodeEntryInput takes: more would shift every byte after them.
  if (P.Faults.size() > 3 || P.Queries.size() > 7) {
    throw std::length_error("an entry input holds at most 3 faults and 7 queries");
  }
  InputWriter W;
  W.U8(P.WindowIndex);
  W.U8(static_cast<std::uint8_t>((P.ZeroFill ? 1 : 0) | (static_cast<std::uint8_t>(P.BootFv) << 1) |
                                 (P.RoundHobLengths ? 0x08 : 0) | (P.SmallHeap ? 0x10 : 0) |
                                 (P.RecoveryAlready ? 0x20 : 0)));
  W.U32(P.BootFvValue).U8(P.HobFill);
  W.U8(static_cast<std::uint8_t>(P.Faults.size()));
  for (auto &F : P.Faults) {
    W.U8(static_cast<std::uint8_t>(F.Which)).U8(static_cast<std::uint8_t>(F.Nth - 1)).U8(F.StatusIndex);
  }
  W.U8(static_cast<std::uint8_t>(P.Queries.size()));
  for (auto &Q : P.Queries) {
    if (!Q.IsGet) {
      W.U8(0).U8(Q.AreaType);
      continue;
    }
    W.U8(static_cast<std::uint8_t>(1 | (Q.Get.NullName ? 2 : 0) | (Q.Get.NullData ? 4 : 0) |
                                   (Q.Get.NullDataSize ? 8 : 0)));
    W.U16(Q.Get.DataSize).U8(static_cast<std::uint8_t>(Q.Get.Name.size()));
    for (char16_t C : Q.Get.Name) {
      W.U16(static_cast<std::uint16_t>(C));
    }
  }
  EncodeSegments(Image, P.ZeroFill ? 0x00 : 0xFF, W);
  return W.Data();
}

EntryInput DecodeEntryInput(InputReader &In) {
  EntryInput P;
  P.WindowIndex = In.U8() % std::size(kEntryWindowSizes);
  std::uint8_t Flags = In.U8();
  P.ZeroFill = Flags & 1;
  P.BootFv = static_cast<BootFvChoice>((Flags >> 1) & 3);
  P.RoundHobLengths = Flags & 0x08;
  P.SmallHeap = Flags & 0x10;
  P.RecoveryAlready = Flags & 0x20;
  P.BootFvValue = In.U32();
  P.HobFill = In.U8();
  unsigned Faults = In.U8() % 4;
  for (unsigned I = 0; I < Faults; ++I) {
    PlannedFault F;
    F.Which = static_cast<FaultService>(In.U8() % 4);
    F.Nth = static_cast<std::uint8_t>(In.U8() % 16 + 1);
    F.StatusIndex = In.U8() % std::size(kFaultStatuses);
    P.Faults.push_back(F);
  }
  unsigned Queries = In.U8() % 8;
  for (unsigned I = 0; I < Queries; ++I) {
    EntryQuery Q;
    std::uint8_t Kind = In.U8();
    Q.IsGet = Kind & 1;
    if (!Q.IsGet) {
      Q.AreaType = In.U8();
    } else {
      Q.Get.NullName = Kind & 2;
      Q.Get.NullData = Kind & 4;
      Q.Get.NullDataSize = Kind & 8;
      Q.Get.DataSize = In.U16();
      unsigned Length = In.U8() % 32;
      for (unsigned C = 0; C < Length; ++C) {
        Q.Get.Name.push_back(static_cast<char16_t>(In.U16()));
      }
    }
    P.Queries.push_back(Q);
  }
  return P;
}

void RunEntry(std::span<const std::uint8_t> Input) {
  InputReader In(Input);
  EntryInput P = DecodeEntryInput(In);
  std::uint32_t Size = kEntryWindowSizes[P.WindowIndex];
  const auto Image = MapSegments(In, Size, P.ZeroFill ? 0x00 : 0xFF);
  const std::uint32_t WindowBase = static_cast<std::uint32_t>(FLASH_WINDOW_END - Size);

  host::FoundationConfig Config;
  Config.HeapSize = P.SmallHeap ? 16 * 1024 : 256 * 1024;
  Config.HobFill = P.HobFill;
  Config.RoundHobLengths = P.RoundHobLengths;
  Config.BootMode = P.RecoveryAlready ? BOOT_IN_RECOVERY_MODE : BOOT_WITH_FULL_CONFIGURATION;
  switch (P.BootFv) {
    case BootFvChoice::HighestVolume:
      Config.BootFv = HighestVolume(Image, WindowBase);
      break;
    case BootFvChoice::BelowTop:
      Config.BootFv = static_cast<std::uint32_t>(FLASH_WINDOW_END - (P.BootFvValue % 256 + 1) * kStep);
      break;
    case BootFvChoice::Raw:
    case BootFvChoice::Fails:
      Config.BootFv = P.BootFvValue;
      break;
  }
  const bool BootFvFails = P.BootFv == BootFvChoice::Fails;

  // What the entry must find: the three stages laid down in order where the
  // boot volume lies in the window, and LocateFlashMap on its own under a
  // Foundation without faults, checked against them. An 8 MiB scan is the
  // costliest step of a run, so there the stages alone stand for the search.
  UINT64 LocatedBase = 0;
  UINT32 LocatedSize = 0;
  UINT32 Located = FLASH_MAP_NONE;
  bool Found = false;
  const bool StagesApply = !BootFvFails && Config.BootFv >= WindowBase;
  if (StagesApply) {
    Search Ref = ReferenceSearch(Image, WindowBase, Config.BootFv);
    Found = Ref.Found;
    Located = Ref.FlashMap;
    LocatedBase = Ref.FileDataBase;
    LocatedSize = Ref.FileDataSize;
  }
  if (!StagesApply || Size <= 0x100000) {
    UINT64 ProbeBase = 0;
    UINT32 ProbeSize = 0;
    UINT32 ProbeMap = FLASH_MAP_NONE;
    host::Foundation &Probe = ReusedFoundation(0, Config);
    Probe.Activate();
    if (BootFvFails) {
      Probe.InjectFault(host::Service::FfsFindNextVolume, 1, EFI_NOT_FOUND);
    }
    EFI_STATUS S = LocateFlashMap(&ProbeBase, &ProbeSize, &ProbeMap);
    FUZZ_CHECK(S == EFI_SUCCESS || S == EFI_NOT_FOUND, "LocateFlashMap returned an undocumented status");
    if (S == EFI_SUCCESS) {
      FUZZ_CHECK(
          InWindow(WindowBase, Size, ProbeMap, FLASH_MAP_SIGNATURE_SIZE) &&
              std::memcmp(Image.data() + (ProbeMap - WindowBase), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0,
          "LocateFlashMap's table does not start with \"_FLASH_MAP\" inside the window");
    } else {
      FUZZ_CHECK(ProbeMap == FLASH_MAP_NONE, "LocateFlashMap set a table address but reports none");
    }
    FUZZ_CHECK((ProbeBase >> 32) == 0, "FileDataBase's upper half is 0");
    if (StagesApply) {
      FUZZ_CHECK((S == EFI_SUCCESS) == Found && ProbeMap == Located,
                 "LocateFlashMap's table differs from the three stages'");
      FUZZ_CHECK(ProbeBase == LocatedBase && ProbeSize == LocatedSize,
                 "LocateFlashMap's flash-map file data are not the last walk's");
    }
    FUZZ_CHECK(Probe.CallCount(host::Service::CreateHob) == 0 && Probe.CallCount(host::Service::InstallPpi) == 0 &&
                   Probe.CallCount(host::Service::AllocatePool) == 0 &&
                   Probe.CallCount(host::Service::SetBootMode) == 0,
               "the search alone published or allocated something");
    Found = S == EFI_SUCCESS;
    Located = ProbeMap;
    LocatedBase = ProbeBase;
    LocatedSize = ProbeSize;
  }

  // A table may claim up to 65,535 entries, each a service call; past a few
  // thousand an input only repeats what fewer show, at up to a thousand times
  // the cost of a run, so such inputs end here.
  if (Found && InWindow(WindowBase, Size, Located, 12)) {
    std::uint16_t Count;
    std::memcpy(&Count, Image.data() + (Located - WindowBase) + 10, 2);
    if (Count > kMaxTableEntries) {
      return;
    }
  }

  host::Foundation &Pei = ReusedFoundation(1, Config);
  Pei.Activate();
  if (BootFvFails) {
    Pei.InjectFault(host::Service::FfsFindNextVolume, 1, EFI_NOT_FOUND);
  }
  for (auto &F : P.Faults) {
    Pei.InjectFault(ServiceOf(F.Which), F.Nth, kFaultStatuses[F.StatusIndex]);
  }
  ExactPool Pool(Pei);
  const auto HobsBefore = HobListBytes(Pei);
  const EFI_BOOT_MODE ModeBefore = Pei.BootMode();

  EFI_STATUS Status = PeimEntry(nullptr, Pei.Services());

  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the entry");
  const auto &Calls = Pei.Calls();
  if (!Found) {
    FUZZ_CHECK(Status == EFI_NOT_FOUND, "the entry did not return EFI_NOT_FOUND without a table");
    FUZZ_CHECK(HobListBytes(Pei) == HobsBefore, "EFI_NOT_FOUND changed the HOB list");
    FUZZ_CHECK(Pei.Ppis().empty(), "EFI_NOT_FOUND installed a PPI");
    FUZZ_CHECK(Pei.BootMode() == ModeBefore, "EFI_NOT_FOUND changed the boot mode");
    for (auto &C : Calls) {
      FUZZ_CHECK(C.Which != host::Service::CreateHob && !Counts(C.Which), "EFI_NOT_FOUND after a publishing call");
    }
    return;
  }
  FUZZ_CHECK(Status != EFI_NOT_FOUND, "the entry missed the table that LocateFlashMap finds");

  // Status: the one failed InstallPpi / SetBootMode / AllocatePool, or success.
  const host::CallRecord *Failure = nullptr;
  unsigned Failures = 0;
  for (auto &C : Calls) {
    if (Counts(C.Which) && Failed(C)) {
      Failure = &C;
      ++Failures;
    }
  }
  if (Failure == nullptr) {
    FUZZ_CHECK(Status == EFI_SUCCESS, "an error from the entry with no failed service call behind it");
  } else {
    FUZZ_CHECK(Failures == 1 && Failure == &Calls.back(), "the entry went on after a failed service call");
    EFI_STATUS Expected = Failure->Which == host::Service::AllocatePool ? EFI_OUT_OF_RESOURCES : Failure->Status;
    FUZZ_CHECK(Status == Expected, "the entry did not pass on the failed call's status");
  }

  // PPIs: at most recovery, flash map, configuration, in that order.
  int Order = -1;
  bool Recovery = false, FlashMapPpi = false, ConfigPpi = false;
  for (auto &Ppi : Pei.Ppis()) {
    int Rank = IsGuid(&Ppi.Guid, gEfiPeiBootInRecoveryModePpiGuid) ? 0
               : IsGuid(&Ppi.Guid, gFlashMapPpiGuid)               ? 1
               : IsGuid(&Ppi.Guid, gConfigPpiGuid)                 ? 2
                                                                   : 3;
    FUZZ_CHECK(Rank < 3 && Rank > Order, "PPIs installed out of order, twice, or unknown");
    FUZZ_CHECK(Ppi.Flags == 0x80000010U, "a PPI descriptor's Flags are not 0x80000010");
    Order = Rank;
    Recovery |= Rank == 0;
    FlashMapPpi |= Rank == 1;
    ConfigPpi |= Rank == 2;
  }
  if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(FlashMapPpi, "success without the flash map PPI");
  }
  unsigned BootModeSets = 0;
  for (auto &C : Calls) {
    if (C.Which == host::Service::SetBootMode) {
      ++BootModeSets;
    }
  }
  FUZZ_CHECK(BootModeSets <= 1, "SetBootMode called more than once");
  if (Pei.BootMode() != ModeBefore) {
    FUZZ_CHECK(Pei.BootMode() == BOOT_IN_RECOVERY_MODE, "the boot mode changed to something but recovery");
  }
  if (Recovery) {
    FUZZ_CHECK(BootModeSets == 1 && Pei.BootMode() == BOOT_IN_RECOVERY_MODE,
               "the recovery PPI without the recovery boot mode");
  }

  // HOBs: every one the module made is a flash map HOB, an area HOB or the file-data HOB.
  bool WholeTable = false;
  auto Entries = PublishedEntries(Image, WindowBase, Located, &WholeTable);

  // The main-volume check runs whatever HOBs could be made: SetBootMode is asked
  // for exactly when the table's first Kind 0 entry of type 1 names a volume
  // that is missing (no "_FVH" header in the window) or damaged.
  bool MainDamaged = false;
  for (auto &E : Entries) {
    if (E.Kind == FLASH_MAP_KIND_HOB && E.AreaType == FLASH_AREA_TYPE_MAIN) {
      bool Read = true;
      const bool Present = InWindow(WindowBase, Size, E.Base, 0x38) &&
                           ReadU32(Image, WindowBase, E.Base + 0x28, &Read) == EFI_FVH_SIGNATURE && Read;
      MainDamaged = !Present || EFI_ERROR(VerifyFvFileHeaders(E.Base, E.Length));
      break;
    }
  }
  FUZZ_CHECK((BootModeSets == 1) == MainDamaged,
             "the main-volume check did not follow the table's first main entry, or was skipped");
  std::size_t NextEntry = 0;
  unsigned FileDataHobs = 0;
  bool StoreArea = false;
  // A Foundation that rounds HOB lengths to 8 makes the 36-byte HOB 40 long.
  const std::uint16_t FileDataHobLength = P.RoundHobLengths ? 40 : FLASH_MAP_FILE_DATA_HOB_LENGTH;
  for (auto *Hob : GuidHobs(Pei)) {
    if (Hob->Header.HobLength == FileDataHobLength) {
      FLASH_MAP_FILE_DATA D;
      std::memcpy(&D, Hob + 1, sizeof(D));
      FUZZ_CHECK(IsGuid(&Hob->Name, gFlashMapFileGuid), "a 36-byte HOB not named gFlashMapFileGuid");
      FUZZ_CHECK(D.Base == LocatedBase && D.Size == LocatedSize && D.Base != 0 && D.Size != 0,
                 "the file-data HOB does not carry the flash-map file's data");
      FUZZ_CHECK(FlashMapPpi, "the file-data HOB without the flash map PPI");
      ++FileDataHobs;
      continue;
    }
    FUZZ_CHECK(Hob->Header.HobLength == FLASH_AREA_HOB_LENGTH, "a HOB of a length the module never makes");
    FUZZ_CHECK(FileDataHobs == 0, "an area HOB after the file-data HOB");
    CheckAreaRecord(Hob, P.HobFill);
    FLASH_AREA_RECORD R;
    std::memcpy(&R, Hob + 1, sizeof(R));
    std::uint16_t Kind = R.Entries[0].Attributes == FLASH_AREA_ATTRIB_FLASH_MAP_HOB ? 0 : 1;
    bool Matched = false;
    while (NextEntry < Entries.size() && !Matched) {
      const auto &E = Entries[NextEntry++];
      Matched = E.Kind == Kind && E.AreaType == R.AreaType && E.Base == R.Entries[0].Base &&
                E.Length == R.Entries[0].Length && (Kind == 0 || IsGuid(&Hob->Name, E.AreaGuid));
    }
    FUZZ_CHECK(Matched, "an area HOB that no table entry gives, or out of table order");
    StoreArea |= IsGuid(&Hob->Name, gConfigStoreAreaGuid);
  }
  FUZZ_CHECK(FileDataHobs <= 1, "more than one file-data HOB");
  if (ConfigPpi) {
    FUZZ_CHECK(StoreArea, "the configuration PPI without a store area HOB");
  }
  bool HobFailed = false;
  for (auto &C : Calls) {
    HobFailed |= C.Which == host::Service::CreateHob && Failed(C);
  }
  if (!HobFailed && WholeTable) {
    std::size_t AreaHobs = GuidHobs(Pei).size() - FileDataHobs;
    FUZZ_CHECK(AreaHobs == Entries.size(), "not one HOB per published table entry");
    if (FlashMapPpi && LocatedBase != 0 && LocatedSize != 0) {
      FUZZ_CHECK(FileDataHobs == 1, "no file-data HOB for the flash-map file");
    }
  }

  // Queries through the PPI database, as another module makes them.
  const auto *MapPpi = Pei.FindPpi(gFlashMapPpiGuid);
  const auto *CfgPpi = Pei.FindPpi(gConfigPpiGuid);
  for (auto &Q : P.Queries) {
    if (!Q.IsGet && MapPpi != nullptr) {
      RunAreaQuery(Pei, static_cast<const FLASH_MAP_PPI *>(MapPpi->Ppi), Q.AreaType);
    } else if (Q.IsGet && CfgPpi != nullptr) {
      RunGetQuery(static_cast<const CONFIG_PPI *>(CfgPpi->Ppi), Q.Get);
    }
  }
  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the queries");
}

}  // namespace portolan::fuzz
