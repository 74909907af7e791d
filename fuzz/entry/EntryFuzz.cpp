// SPDX-License-Identifier: Apache-2.0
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
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "FlashMapPpi.h"
#include "ConfigPpi.h"
#include "fuzz/entry/WalkOnce.h"
#include "fuzz/lib/FlashMapChecks.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fv/FvWalk.h"
#include "startup/Startup.h"
#include "platform/Platform.h"

namespace portolan::fuzz {
namespace {

constexpr std::uint32_t kStep = 0x10000;
// Past this many entries a table only repeats what fewer show: the 16 KiB heap
// runs out of 88-byte HOBs near 180, the 256 KiB one not even at 2,048, and a
// loop's coverage counts no more after 128 passes.
constexpr std::uint16_t kMaxTableEntries = 512;
constexpr std::uint32_t kRawPlaces = 64;  // scan steps below the boot volume a raw table may take

std::uint32_t HighestVolume(std::span<const std::uint8_t> Image, std::uint32_t Base) {
  for (std::uint64_t Address = FLASH_WINDOW_END - kStep; Address >= Base; Address -= kStep) {
    bool Ok = true;
    if (ReadU32(Image, Base, static_cast<std::uint32_t>(Address) + 0x28, &Ok) == EFI_FVH_SIGNATURE && Ok) {
      return static_cast<std::uint32_t>(Address);
    }
  }
  return static_cast<std::uint32_t>(FLASH_WINDOW_END - kStep);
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
Search ReferenceSearch(const host::FlashWindow &Window, std::uint32_t BootFv) {
  const auto Image = Window.Bytes();
  const std::uint32_t Base = Window.Base();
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
  if (R.Found) {
    return R;
  }
  // The raw scan: the highest scan address from BootFv down, strictly above the
  // floor, whose 10 bytes inside the window are "_FLASH_MAP". An erased byte
  // (0x00 or 0xFF) is no '_', so only the scan addresses inside what the input
  // wrote are looked at, not all 8,064 (a cache miss each in a large window).
  const std::uint64_t Top = static_cast<std::uint64_t>(Base) + Image.size() - FLASH_MAP_SIGNATURE_SIZE;
  for (auto [Offset, Length] : Window.Written()) {
    const std::uint64_t Low =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(Base) + Offset, FLASH_SEARCH_FLOOR + 1);
    const std::uint64_t High =
        std::min<std::uint64_t>({BootFv, static_cast<std::uint64_t>(Base) + Offset + Length - 1, Top});
    if (High < Low) {
      continue;
    }
    for (std::uint64_t A = BootFv - (BootFv - High + RAW_SCAN_STEP - 1) / RAW_SCAN_STEP * RAW_SCAN_STEP;
         A >= Low && (!R.Found || A > R.FlashMap); A -= RAW_SCAN_STEP) {
      if (Image[A - Base] == FLASH_MAP_SIGNATURE[0] &&
          std::memcmp(Image.data() + (A - Base), FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) == 0) {
        R.Found = true;
        R.FlashMap = static_cast<std::uint32_t>(A);
        break;
      }
    }
  }
  return R;
}

void RunGetQuery(const CONFIG_PPI *Ppi, const GetQuery &Q) {
  std::uint32_t SizeIn = Q.DataSize;
  auto *Data = Q.NullData ? nullptr : static_cast<std::uint8_t *>(std::malloc(SizeIn == 0 ? 1 : SizeIn));
  if (Data != nullptr) {
    std::memset(Data, kBufferFill, SizeIn);
  }
  std::uint32_t DataSize = SizeIn;
  EFI_STATUS Status = Ppi->GetConfigValue(nullptr, const_cast<CONFIG_PPI *>(Ppi), Q.NullName ? nullptr : Q.Name.c_str(),
                                          Q.NullDataSize ? nullptr : &DataSize, Data);
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL || Status == EFI_NOT_FOUND ||
                 Status == EFI_INVALID_PARAMETER || Status == EFI_CRC_ERROR || Status == EFI_OUT_OF_RESOURCES,
             "GetConfigValue returned an undocumented status");
  const bool Untouched = Data == nullptr || StillFilled(Data, Status == EFI_SUCCESS ? DataSize : 0, SizeIn);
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

// A volume holding one flash-map file whose raw section is the table: a
// volume header (erase polarity as the window's, header checksum sound) and a
// file header the walk accepts, as the image builder lays them out.
Bytes FlashMapVolume(std::span<const std::uint8_t> TableTail, bool Polarity) {
  constexpr std::size_t kVolumeHeader = 0x48;  // the header and a two-entry block map
  constexpr std::size_t kFileHeader = sizeof(EFI_FFS_FILE_HEADER);
  constexpr std::size_t kSectionHeader = sizeof(EFI_COMMON_SECTION_HEADER);
  const std::size_t Section = kSectionHeader + FLASH_MAP_SIGNATURE_SIZE + TableTail.size();
  const std::size_t FileSize = kFileHeader + Section;
  const std::uint64_t FvLength = std::max<std::uint64_t>(kStep, (kVolumeHeader + FileSize + 0xFFF) & ~0xFFFULL);
  Bytes V(kVolumeHeader + FileSize, 0);
  auto Put = [&V](std::size_t At, const void *Data, std::size_t Length) { std::memcpy(V.data() + At, Data, Length); };
  const std::uint32_t Signature = EFI_FVH_SIGNATURE;
  const std::uint32_t Attributes = Polarity ? EFI_FVB2_ERASE_POLARITY : 0;
  const std::uint16_t HeaderLength = kVolumeHeader;
  const std::uint32_t BlockMap[4] = {static_cast<std::uint32_t>(FvLength / 0x1000), 0x1000, 0, 0};
  Put(0x10, &gEfiFirmwareFileSystem2Guid, 16);
  Put(0x20, &FvLength, 8);
  Put(0x28, &Signature, 4);
  Put(0x2C, &Attributes, 4);
  Put(0x30, &HeaderLength, 2);
  V[0x37] = 2;  // Revision
  Put(0x38, BlockMap, sizeof(BlockMap));
  std::uint16_t Sum = 0;
  for (std::size_t I = 0; I < kVolumeHeader; I += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (V[I] | (V[I + 1] << 8)));
  }
  const std::uint16_t Checksum = static_cast<std::uint16_t>(0x10000 - Sum);
  Put(0x32, &Checksum, 2);

  std::uint8_t *File = V.data() + kVolumeHeader;
  std::memcpy(File, &gFlashMapFileGuid, 16);
  File[17] = 0xAA;  // no file checksum
  File[18] = EFI_FV_FILETYPE_RAW;
  File[20] = static_cast<std::uint8_t>(FileSize);
  File[21] = static_cast<std::uint8_t>(FileSize >> 8);
  File[22] = static_cast<std::uint8_t>(FileSize >> 16);
  std::uint8_t HeaderSum = 0;
  for (std::size_t I = 0; I < kFileHeader; ++I) {
    HeaderSum = static_cast<std::uint8_t>(HeaderSum + (I == 17 ? 0 : File[I]));
  }
  File[16] = static_cast<std::uint8_t>(0x100 - HeaderSum);
  const std::uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  File[23] = Polarity ? static_cast<std::uint8_t>(~State) : State;

  std::uint8_t *Raw = File + kFileHeader;
  Raw[0] = static_cast<std::uint8_t>(Section);
  Raw[1] = static_cast<std::uint8_t>(Section >> 8);
  Raw[2] = static_cast<std::uint8_t>(Section >> 16);
  Raw[3] = EFI_SECTION_RAW;
  std::memcpy(Raw + kSectionHeader, FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE);
  if (!TableTail.empty()) {
    std::memcpy(Raw + kSectionHeader + FLASH_MAP_SIGNATURE_SIZE, TableTail.data(), TableTail.size());
  }
  return V;
}

// Writes the input's table where P.Place asks, over the segments. The places
// below the boot volume need it inside the window; otherwise nothing is
// placed (the search then ends after the fixed volume anyway).
void PlaceTable(const EntryInput &P, std::uint32_t BootFv, host::FlashWindow &Window) {
  const std::uint32_t Base = Window.Base();
  const bool Polarity = Window.ErasedByte() == 0xFF;
  auto PlaceRaw = [&](std::uint32_t Address) {
    Window.Write(Address - Base,
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(FLASH_MAP_SIGNATURE),
                                               FLASH_MAP_SIGNATURE_SIZE));
    Window.Write(Address - Base + FLASH_MAP_SIGNATURE_SIZE, P.Table);
  };
  const std::uint32_t Lowest = std::max(Base, FLASH_SEARCH_FLOOR + 1);  // the stages look strictly above the floor
  switch (P.Place) {
    case TablePlace::Segments:
      return;
    case TablePlace::FixedVolume:
      if (FIXED_FLASH_MAP_VOLUME >= Base) {
        Window.Write(FIXED_FLASH_MAP_VOLUME - Base, FlashMapVolume(P.Table, Polarity));
      }
      return;
    case TablePlace::BelowBoot:
    case TablePlace::Raw:
      break;
  }
  if (BootFv < Lowest) {
    return;
  }
  const std::uint32_t Steps = (BootFv - Lowest) / VOLUME_SEARCH_STEP;
  if (P.Place == TablePlace::BelowBoot && Steps > 0) {
    Window.Write(BootFv - (P.PlaceValue % Steps + 1) * VOLUME_SEARCH_STEP - Base, FlashMapVolume(P.Table, Polarity));
    return;
  }
  const std::uint32_t RawSteps = std::min(kRawPlaces, (BootFv - Lowest) / RAW_SCAN_STEP + 1);
  PlaceRaw(BootFv - (P.PlaceValue % RawSteps) * RAW_SCAN_STEP);
}

host::FoundationConfig EntryConfig(const EntryInput &P, std::span<const std::uint8_t> Image, std::uint32_t WindowBase) {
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
  return Config;
}

// What the entry must find: the three stages laid down in order where the boot
// volume lies in the window, and LocateFlashMap on its own under a Foundation
// without faults, checked against them. An 8 MiB scan is the costliest step
// of a run, so there the stages alone stand for the search.
Search ExpectedSearch(const host::FoundationConfig &Config, bool BootFvFails, const host::FlashWindow &Window) {
  const auto Image = Window.Bytes();
  const std::uint32_t WindowBase = Window.Base();
  const std::uint32_t Size = Window.Size();
  Search Expected;
  const bool StagesApply = !BootFvFails && Config.BootFv >= WindowBase;
  if (StagesApply) {
    Expected = ReferenceSearch(Window, Config.BootFv);
  }
  if (StagesApply && Size > 0x100000) {
    return Expected;
  }
  Search Probed;
  host::Foundation &Probe = ReusedFoundation(0, Config);
  Probe.Activate();
  if (BootFvFails) {
    Probe.InjectFault(host::Service::FfsFindNextVolume, 1, EFI_NOT_FOUND);
  }
  EFI_STATUS S = LocateFlashMap(&Probed.FileDataBase, &Probed.FileDataSize, &Probed.FlashMap);
  FUZZ_CHECK(S == EFI_SUCCESS || S == EFI_NOT_FOUND, "LocateFlashMap returned an undocumented status");
  if (S == EFI_SUCCESS) {
    FUZZ_CHECK(InWindow(WindowBase, Size, Probed.FlashMap, FLASH_MAP_SIGNATURE_SIZE) &&
                   std::memcmp(Image.data() + (Probed.FlashMap - WindowBase), FLASH_MAP_SIGNATURE,
                               FLASH_MAP_SIGNATURE_SIZE) == 0,
               "LocateFlashMap's table does not start with \"_FLASH_MAP\" inside the window");
  } else {
    FUZZ_CHECK(Probed.FlashMap == FLASH_MAP_NONE, "LocateFlashMap set a table address but reports none");
  }
  FUZZ_CHECK((Probed.FileDataBase >> 32) == 0, "FileDataBase's upper half is 0");
  if (StagesApply) {
    FUZZ_CHECK((S == EFI_SUCCESS) == Expected.Found && Probed.FlashMap == Expected.FlashMap,
               "LocateFlashMap's table differs from the three stages'");
    FUZZ_CHECK(Probed.FileDataBase == Expected.FileDataBase && Probed.FileDataSize == Expected.FileDataSize,
               "LocateFlashMap's flash-map file data are not the last walk's");
  }
  FUZZ_CHECK(Probe.CallCount(host::Service::CreateHob) == 0 && Probe.CallCount(host::Service::InstallPpi) == 0 &&
                 Probe.CallCount(host::Service::AllocatePool) == 0 && Probe.CallCount(host::Service::SetBootMode) == 0,
             "the search alone published or allocated something");
  Probed.Found = S == EFI_SUCCESS;
  return Probed;
}

// Without a table: EFI_NOT_FOUND, and nothing published or changed.
void CheckNothingPublished(EFI_STATUS Status, host::Foundation &Pei, const Bytes &HobsBefore,
                           EFI_BOOT_MODE ModeBefore) {
  FUZZ_CHECK(Status == EFI_NOT_FOUND, "the entry did not return EFI_NOT_FOUND without a table");
  static Bytes HobsAfter;
  FUZZ_CHECK(HobListBytes(Pei, HobsAfter) == HobsBefore, "EFI_NOT_FOUND changed the HOB list");
  FUZZ_CHECK(Pei.Ppis().empty(), "EFI_NOT_FOUND installed a PPI");
  FUZZ_CHECK(Pei.BootMode() == ModeBefore, "EFI_NOT_FOUND changed the boot mode");
  for (auto &C : Pei.Calls()) {
    FUZZ_CHECK(C.Which != host::Service::CreateHob && !Counts(C.Which), "EFI_NOT_FOUND after a publishing call");
  }
}

// The status: the one failed InstallPpi / SetBootMode / AllocatePool, which
// is the last call made, or success.
void CheckEntryStatus(EFI_STATUS Status, const std::vector<host::CallRecord> &Calls) {
  FUZZ_CHECK(Status != EFI_NOT_FOUND, "the entry missed the table that LocateFlashMap finds");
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
    return;
  }
  FUZZ_CHECK(Failures == 1 && Failure == &Calls.back(), "the entry went on after a failed service call");
  EFI_STATUS Expected = Failure->Which == host::Service::AllocatePool ? EFI_OUT_OF_RESOURCES : Failure->Status;
  FUZZ_CHECK(Status == Expected, "the entry did not pass on the failed call's status");
}

struct Installed {
  bool Recovery = false;
  bool FlashMap = false;
  bool Config = false;
  unsigned BootModeSets = 0;
};

// PPIs: at most recovery, flash map, configuration, in that order; the boot
// mode set once at most, and only to recovery.
Installed CheckPpis(const host::Foundation &Pei, EFI_STATUS Status, EFI_BOOT_MODE ModeBefore) {
  Installed I;
  int Order = -1;
  for (auto &Ppi : Pei.Ppis()) {
    int Rank = IsGuid(&Ppi.Guid, gEfiPeiBootInRecoveryModePpiGuid) ? 0
               : IsGuid(&Ppi.Guid, gFlashMapPpiGuid)               ? 1
               : IsGuid(&Ppi.Guid, gConfigPpiGuid)                 ? 2
                                                                   : 3;
    FUZZ_CHECK(Rank < 3 && Rank > Order, "PPIs installed out of order, twice, or unknown");
    FUZZ_CHECK(Ppi.Flags == 0x80000010U, "a PPI descriptor's Flags are not 0x80000010");
    Order = Rank;
    I.Recovery |= Rank == 0;
    I.FlashMap |= Rank == 1;
    I.Config |= Rank == 2;
  }
  if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(I.FlashMap, "success without the flash map PPI");
  }
  for (auto &C : Pei.Calls()) {
    if (C.Which == host::Service::SetBootMode) {
      ++I.BootModeSets;
    }
  }
  FUZZ_CHECK(I.BootModeSets <= 1, "SetBootMode called more than once");
  if (Pei.BootMode() != ModeBefore) {
    FUZZ_CHECK(Pei.BootMode() == BOOT_IN_RECOVERY_MODE, "the boot mode changed to something but recovery");
  }
  if (I.Recovery) {
    FUZZ_CHECK(I.BootModeSets == 1 && Pei.BootMode() == BOOT_IN_RECOVERY_MODE,
               "the recovery PPI without the recovery boot mode");
  }
  return I;
}

// The main-volume check runs whatever HOBs could be made: SetBootMode is asked
// for exactly when a volume it tests is missing (no "_FVH" header in the
// window) or damaged. It tests the volume that the first published flash map
// HOB of type 1 names and, when the table's first Kind 0 entry of type 1 got
// no HOB (the first published one differs from it, or there is none), that
// entry's volume too.
// An area HOB named gFlashMapHobGuid is a flash map HOB to the check too; which
// volume it then tests depends on which HOBs were made, which fuzz_publish
// models exactly, so here such a table leaves the rule open.
void CheckMainVolumeRule(const host::Foundation &Pei, std::span<const std::uint8_t> Image, std::uint32_t WindowBase,
                         const std::vector<TableEntry> &Entries, unsigned BootModeSets) {
  for (auto &E : Entries) {
    if (E.Kind == FLASH_MAP_KIND_AREA && E.AreaType == FLASH_AREA_TYPE_MAIN && IsGuid(&E.AreaGuid, gFlashMapHobGuid)) {
      return;
    }
  }
  const std::uint32_t Size = static_cast<std::uint32_t>(Image.size());
  auto Damaged = [&](std::uint32_t Base, std::uint64_t Length) {
    bool Read = true;
    const bool Present = InWindow(WindowBase, Size, Base, 0x38) &&
                         ReadU32(Image, WindowBase, Base + 0x28, &Read) == EFI_FVH_SIGNATURE && Read;
    return !Present || EFI_ERROR(VerifyFvFileHeaders(Base, Length));
  };
  std::optional<std::pair<std::uint32_t, std::uint64_t>> Published;
  static std::vector<const EFI_HOB_GUID_TYPE *> Kept;
  for (auto *Hob : GuidHobs(Pei, Kept)) {
    FLASH_AREA_RECORD Record;
    if (!IsGuid(&Hob->Name, gFlashMapHobGuid) || Hob->Header.HobLength < FLASH_AREA_HOB_LENGTH) continue;
    std::memcpy(&Record, Hob + 1, sizeof(Record));
    if (Record.AreaType == FLASH_AREA_TYPE_MAIN) {
      Published.emplace(static_cast<std::uint32_t>(Record.Entries[0].Base), Record.Entries[0].Length);
      break;
    }
  }
  bool MainDamaged = Published && Damaged(Published->first, Published->second);
  for (auto &E : Entries) {
    if (E.Kind == FLASH_MAP_KIND_HOB && E.AreaType == FLASH_AREA_TYPE_MAIN) {
      const bool LeftOut = !Published || Published->first != E.Base || Published->second != E.Length;
      MainDamaged = MainDamaged || (LeftOut && Damaged(E.Base, E.Length));
      break;
    }
  }
  FUZZ_CHECK((BootModeSets == 1) == MainDamaged,
             "the main-volume check did not test the published main record and a left-out first main entry");
}

// Every HOB the module made is a flash map HOB or an area HOB matching the
// table's entries in order, or the one file-data HOB after them; with no HOB
// creation failing and the whole table in the window, one HOB per entry.
void CheckHobs(const host::Foundation &Pei, const EntryInput &P, const std::vector<TableEntry> &Entries,
               bool WholeTable, const Search &Located, const Installed &Ppis) {
  std::size_t NextEntry = 0;
  unsigned FileDataHobs = 0;
  bool StoreArea = false;
  // A Foundation that rounds HOB lengths to 8 makes the 36-byte HOB 40 long.
  const std::uint16_t FileDataHobLength = P.RoundHobLengths ? 40 : FLASH_MAP_FILE_DATA_HOB_LENGTH;
  static std::vector<const EFI_HOB_GUID_TYPE *> Kept;
  const auto &Hobs = GuidHobs(Pei, Kept);
  for (auto *Hob : Hobs) {
    if (Hob->Header.HobLength == FileDataHobLength) {
      FLASH_MAP_FILE_DATA D;
      std::memcpy(&D, Hob + 1, sizeof(D));
      FUZZ_CHECK(IsGuid(&Hob->Name, gFlashMapFileGuid), "a 36-byte HOB not named gFlashMapFileGuid");
      FUZZ_CHECK(D.Base == Located.FileDataBase && D.Size == Located.FileDataSize && D.Base != 0 && D.Size != 0,
                 "the file-data HOB does not carry the flash-map file's data");
      FUZZ_CHECK(Ppis.FlashMap, "the file-data HOB without the flash map PPI");
      ++FileDataHobs;
      continue;
    }
    FUZZ_CHECK(Hob->Header.HobLength == FLASH_AREA_HOB_LENGTH, "a HOB of a length the module never makes");
    FUZZ_CHECK(FileDataHobs == 0, "an area HOB after the file-data HOB");
    CheckAreaRecord(Hob, P.HobFill);
    bool Matched = false;
    while (NextEntry < Entries.size() && !Matched) {
      Matched = RecordMatches(Hob, Entries[NextEntry++]);
    }
    FUZZ_CHECK(Matched, "an area HOB that no table entry gives, or out of table order");
    StoreArea |= IsGuid(&Hob->Name, gConfigStoreAreaGuid);
  }
  FUZZ_CHECK(FileDataHobs <= 1, "more than one file-data HOB");
  if (Ppis.Config) {
    FUZZ_CHECK(StoreArea, "the configuration PPI without a store area HOB");
  }
  bool HobFailed = false;
  for (auto &C : Pei.Calls()) {
    HobFailed |= C.Which == host::Service::CreateHob && Failed(C);
  }
  if (!HobFailed && WholeTable) {
    FUZZ_CHECK(Hobs.size() - FileDataHobs == Entries.size(), "not one HOB per published table entry");
    if (Ppis.FlashMap && Located.FileDataBase != 0 && Located.FileDataSize != 0) {
      FUZZ_CHECK(FileDataHobs == 1, "no file-data HOB for the flash-map file");
    }
  }
}

// Queries through the PPI database, as another module makes them.
void RunQueries(const host::Foundation &Pei, const std::vector<EntryQuery> &Queries) {
  const auto *MapPpi = Pei.FindPpi(gFlashMapPpiGuid);
  const auto *CfgPpi = Pei.FindPpi(gConfigPpiGuid);
  for (auto &Q : Queries) {
    if (!Q.IsGet && MapPpi != nullptr) {
      RunAreaQuery(Pei, static_cast<const FLASH_MAP_PPI *>(MapPpi->Ppi), Q.AreaType);
    } else if (Q.IsGet && CfgPpi != nullptr) {
      RunGetQuery(static_cast<const CONFIG_PPI *>(CfgPpi->Ppi), Q.Get);
    }
  }
}

}  // namespace

std::uint32_t EntryWindowSize(const EntryInput &P) {
  return P.Place == TablePlace::FixedVolume ? kEntryWindowSizes[std::size(kEntryWindowSizes) - 1]
                                            : kEntryWindowSizes[P.WindowIndex];
}

void EncodeEntryParams(const EntryInput &P, InputWriter &W) {
  // What DecodeEntryInput takes: more would shift every byte after them.
  if (P.Faults.size() > 3 || P.Queries.size() > 7 || P.Table.size() > 0xFFFF) {
    throw std::length_error("an entry input holds at most 3 faults, 7 queries and a 64 KiB table");
  }
  W.U8(static_cast<std::uint8_t>(P.WindowIndex | (static_cast<std::uint8_t>(P.Place) << 3)));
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
  if (P.Place != TablePlace::Segments) {
    W.U32(P.PlaceValue).U16(static_cast<std::uint16_t>(P.Table.size())).Append(P.Table);
  }
}

Bytes EncodeEntryInput(const EntryInput &P, std::span<const std::uint8_t> Image) {
  InputWriter W;
  EncodeEntryParams(P, W);
  EncodeSegments(Image, P.ZeroFill ? 0x00 : 0xFF, W);
  return W.Data();
}

EntryInput DecodeEntryInput(InputReader &In) {
  EntryInput P;
  DecodeEntryInput(In, P);
  return P;
}

void DecodeEntryInput(InputReader &In, EntryInput &P) {
  // Over what the last input left: every field set again, the lists emptied
  // but keeping their capacity.
  P.PlaceValue = 0;
  P.Faults.clear();
  P.Queries.clear();
  P.Table.clear();
  // The window's byte also says where a table is placed: 0 above the window
  // index, none (most byte values place one, so few inputs scan the window).
  const std::uint8_t Window = In.U8();
  P.WindowIndex = (Window & 7) % std::size(kEntryWindowSizes);
  const unsigned Place = Window >> 3;
  P.Place = Place == 0 ? TablePlace::Segments : static_cast<TablePlace>((Place - 1) % 3 + 1);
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
    EntryQuery &Q = P.Queries.emplace_back();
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
  }
  if (P.Place != TablePlace::Segments) {
    P.PlaceValue = In.U32();
    auto Table = In.Take(In.U16());
    P.Table.assign(Table.begin(), Table.end());
  }
}

void RunEntry(std::span<const std::uint8_t> Input) {
  const WalkOnce Walks;  // the reference, LocateFlashMap alone and the entry walk each volume once between them
  InputReader In(Input);
  static EntryInput KeptInput;
  DecodeEntryInput(In, KeptInput);
  const EntryInput &P = KeptInput;
  // A long query name's bytes are freed within the input that made them: an
  // input that ends with more allocations than frees is run again by
  // libFuzzer's leak check.
  struct FreeNames {
    EntryInput &Kept;
    ~FreeNames() { Kept.Queries.clear(); }
  } const Names{KeptInput};
  const std::uint32_t Size = EntryWindowSize(P);
  host::FlashWindow &Window = KeptWindow(Size, P.ZeroFill ? 0x00 : 0xFF);
  WriteSegments(In, Window);
  const std::uint32_t WindowBase = Window.Base();
  const auto Image = Window.Bytes();
  // The boot volume is chosen from the segments, before a table is placed below it.
  const host::FoundationConfig Config = EntryConfig(P, Image, WindowBase);
  PlaceTable(P, Config.BootFv, Window);
  const bool BootFvFails = P.BootFv == BootFvChoice::Fails;

  const Search Located = ExpectedSearch(Config, BootFvFails, Window);
  // A table may claim up to 65,535 entries, each a service call; past
  // kMaxTableEntries an input only repeats what fewer show, at up to a hundred
  // times the cost of a run, so such inputs end here.
  if (Located.Found && InWindow(WindowBase, Size, Located.FlashMap, 12)) {
    std::uint16_t Count;
    std::memcpy(&Count, Image.data() + (Located.FlashMap - WindowBase) + 10, 2);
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
  static Bytes KeptHobs;
  const Bytes &HobsBefore = HobListBytes(Pei, KeptHobs);
  const EFI_BOOT_MODE ModeBefore = Pei.BootMode();

  EFI_STATUS Status = PeimEntry(nullptr, Pei.Services());

  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the entry");
  if (!Located.Found) {
    CheckNothingPublished(Status, Pei, HobsBefore, ModeBefore);
    return;
  }
  CheckEntryStatus(Status, Pei.Calls());
  const Installed Ppis = CheckPpis(Pei, Status, ModeBefore);
  bool WholeTable = false;
  static std::vector<TableEntry> KeptEntries;
  const auto &Entries = PublishedEntries(Image, WindowBase, Located.FlashMap, &WholeTable, KeptEntries);
  CheckMainVolumeRule(Pei, Image, WindowBase, Entries, Ppis.BootModeSets);
  CheckHobs(Pei, P, Entries, WholeTable, Located, Ppis);
  RunQueries(Pei, P.Queries);
  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the queries");
}

}  // namespace portolan::fuzz
