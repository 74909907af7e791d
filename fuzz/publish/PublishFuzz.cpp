// SPDX-License-Identifier: Apache-2.0
// Publication on its own: PublishFlashMapHobs over a table anywhere in the
// window (against its top, so that an entry read past it meets the guard
// page), CheckMainVolume after it, then FindAreaEntries. A plain model of the
// table and of each service call's outcome (the Foundation's log and the
// planned faults) gives the answer exactly. What must hold for every input:
// - the HOBs made are one per Kind 0 or 1 entry inside the window, in table
//   order, with the fields the entry gives, except those whose CreateHob
//   failed: a failed flash map HOB leaves only itself out, a failed area HOB
//   ends the table with CreateHob's error (EFI_OUT_OF_RESOURCES for success
//   without a HOB) as the status;
// - MainLeftOut says whether the table's first Kind 0 main entry got no HOB;
// - CheckMainVolume tests the volume that the first main HOB names and, when
//   the table's first main entry was left out, the one that entry names, and
//   asks for recovery exactly when one of them is missing or damaged, passing
//   on SetBootMode's and InstallPpi's errors;
// - FindAreaEntries answers from the earliest matching flash map HOB, and the
//   HOB list stays sound.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "FlashMap.h"
#include "PiFirmwareVolume.h"
#include "flashmap/FlashMapHobs.h"
#include "flashmap/FlashMapService.h"
#include "fuzz/lib/FlashMapChecks.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fv/FvWalk.h"
#include "platform/Platform.h"
#include "startup/Startup.h"

namespace portolan::fuzz {
namespace {

constexpr std::uint16_t kMaxTableEntries = 2048;  // as for the entry: more only repeats, at great cost
constexpr std::size_t kTableHeader = 12;
constexpr std::size_t kEntrySize = sizeof(FLASH_MAP_ENTRY);

host::Service ServiceOf(FaultService F) {
  switch (F) {
    case FaultService::InstallPpi:
      return host::Service::InstallPpi;
    case FaultService::SetBootMode:
      return host::Service::SetBootMode;
    case FaultService::CreateHob:
    case FaultService::AllocatePool:
      break;
  }
  return host::Service::CreateHob;
}

// What one service call did: its status, and whether it did its work (an
// injected success does nothing).
struct Outcome {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Done = true;
};

// Each logged call's outcome, by service in call order.
class CallOutcomes {
 public:
  CallOutcomes(const host::Foundation &Pei, const std::map<std::pair<host::Service, unsigned>, EFI_STATUS> &Planned)
      : Pei_(Pei), Planned_(Planned) {}

  // The Nth call of Which as the log has it; nullopt when it was not made.
  std::optional<Outcome> Of(host::Service Which, unsigned Nth) {
    auto &Seen = ByService_[Which];
    for (; Logged_ < Pei_.Calls().size(); ++Logged_) {
      const auto &C = Pei_.Calls()[Logged_];
      auto &List = ByService_[C.Which];
      const unsigned Number = static_cast<unsigned>(List.size()) + 1;
      List.push_back({C.Status, !EFI_ERROR(C.Status) && Planned_.count({C.Which, Number}) == 0});
    }
    if (Nth == 0 || Nth > Seen.size()) {
      return std::nullopt;
    }
    return Seen[Nth - 1];
  }

 private:
  const host::Foundation &Pei_;
  const std::map<std::pair<host::Service, unsigned>, EFI_STATUS> &Planned_;
  std::map<host::Service, std::vector<Outcome>> ByService_;
  std::size_t Logged_ = 0;
};

struct Published {
  EFI_STATUS Status = EFI_SUCCESS;
  bool MainLeftOut = false;
  unsigned CreateHobCalls = 0;
  std::vector<TableEntry> Hobs;  // the entries that got a HOB, in order
};

FLASH_MAP_ENTRY EntryAt(std::span<const std::uint8_t> Image, std::size_t Offset) {
  FLASH_MAP_ENTRY E;
  std::memcpy(&E, Image.data() + Offset, sizeof(E));
  return E;
}

// PublishFlashMapHobs as the table format and the status rules lay it down.
Published ModelPublication(std::span<const std::uint8_t> Image, std::size_t Table, CallOutcomes &Calls) {
  Published R;
  if (Table + kTableHeader > Image.size()) {
    return R;
  }
  const std::uint16_t Count = static_cast<std::uint16_t>(Image[Table + 10] | (Image[Table + 11] << 8));
  bool MainVisited = false;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::size_t At = Table + kTableHeader + kEntrySize * I;
    if (At + kEntrySize > Image.size()) {
      break;
    }
    const FLASH_MAP_ENTRY E = EntryAt(Image, At);
    if (E.Kind != FLASH_MAP_KIND_HOB && E.Kind != FLASH_MAP_KIND_AREA) {
      continue;
    }
    const auto Call = Calls.Of(host::Service::CreateHob, ++R.CreateHobCalls);
    FUZZ_CHECK(Call.has_value(), "an entry inside the window published without a CreateHob call");
    const TableEntry Entry{E.AreaGuid, E.Kind, E.AreaType, E.Base, E.Length};
    if (Call->Done) {
      R.Hobs.push_back(Entry);
    }
    if (E.Kind == FLASH_MAP_KIND_HOB) {
      if (E.AreaType == FLASH_AREA_TYPE_MAIN && !MainVisited) {
        MainVisited = true;
        R.MainLeftOut = !Call->Done;
      }
      continue;
    }
    if (!Call->Done) {
      R.MainLeftOut = R.MainLeftOut || !MainVisited;
      R.Status = EFI_ERROR(Call->Status) ? Call->Status : EFI_OUT_OF_RESOURCES;
      return R;
    }
  }
  return R;
}

// The main areas CheckMainVolume must test: the first main flash map HOB's,
// then the table's first Kind 0 main entry when that got no HOB.
std::vector<TableEntry> MainAreas(std::span<const std::uint8_t> Image, std::size_t Table, const Published &P) {
  std::vector<TableEntry> Areas;
  // The HOB list's first record named gFlashMapHobGuid of the main type: an
  // area HOB whose entry names that GUID is one too.
  for (auto &H : P.Hobs) {
    if (H.AreaType == FLASH_AREA_TYPE_MAIN && (H.Kind == FLASH_MAP_KIND_HOB || IsGuid(&H.AreaGuid, gFlashMapHobGuid))) {
      Areas.push_back(H);
      break;
    }
  }
  if (P.MainLeftOut && Table + kTableHeader <= Image.size()) {
    const std::uint16_t Count = static_cast<std::uint16_t>(Image[Table + 10] | (Image[Table + 11] << 8));
    for (std::size_t I = 0; I < Count; ++I) {
      const std::size_t At = Table + kTableHeader + kEntrySize * I;
      if (At + kEntrySize > Image.size()) {
        break;
      }
      const FLASH_MAP_ENTRY E = EntryAt(Image, At);
      if (E.Kind == FLASH_MAP_KIND_HOB && E.AreaType == FLASH_AREA_TYPE_MAIN) {
        Areas.push_back(TableEntry{E.AreaGuid, E.Kind, E.AreaType, E.Base, E.Length});
        break;
      }
    }
  }
  return Areas;
}

bool VolumeSound(std::span<const std::uint8_t> Image, std::uint32_t Base, const TableEntry &Main) {
  bool Read = true;
  const bool Present = InWindow(Base, static_cast<std::uint32_t>(Image.size()), Main.Base,
                                OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) &&
                       ReadU32(Image, Base, Main.Base + 0x28, &Read) == EFI_FVH_SIGNATURE && Read;
  return Present && !EFI_ERROR(VerifyFvFileHeaders(Main.Base, Main.Length));
}

void CheckPublishedHobs(const host::Foundation &Pei, const Published &Want, std::uint8_t HobFill) {
  static std::vector<const EFI_HOB_GUID_TYPE *> Kept;
  const auto &Hobs = GuidHobs(Pei, Kept);
  FUZZ_CHECK(Hobs.size() == Want.Hobs.size(), "not one HOB per entry whose CreateHob did its work");
  for (std::size_t I = 0; I < Hobs.size() && I < Want.Hobs.size(); ++I) {
    FUZZ_CHECK(Hobs[I]->Header.HobLength == FLASH_AREA_HOB_LENGTH, "a HOB of a length the module never makes");
    CheckAreaRecord(Hobs[I], HobFill);
    FUZZ_CHECK(RecordMatches(Hobs[I], Want.Hobs[I]), "a HOB that is not its table entry's, or out of table order");
  }
}

void CheckMainVolumeCheck(const host::Foundation &Pei, EFI_STATUS Status, bool Damaged, EFI_BOOT_MODE ModeBefore,
                          CallOutcomes &Calls) {
  const unsigned Sets = Pei.CallCount(host::Service::SetBootMode);
  const unsigned Installs = Pei.CallCount(host::Service::InstallPpi);
  if (!Damaged) {
    FUZZ_CHECK(Status == EFI_SUCCESS && Sets == 0 && Installs == 0 && Pei.BootMode() == ModeBefore,
               "the main-volume check acted on a sound or absent main volume");
    return;
  }
  FUZZ_CHECK(Sets == 1, "a missing or damaged main volume without one SetBootMode");
  const Outcome Set = *Calls.Of(host::Service::SetBootMode, 1);
  FUZZ_CHECK(Pei.BootMode() == (Set.Done ? BOOT_IN_RECOVERY_MODE : ModeBefore),
             "the boot mode is not what SetBootMode made it");
  if (EFI_ERROR(Set.Status)) {
    FUZZ_CHECK(Status == Set.Status && Installs == 0, "a failed SetBootMode not passed on, or followed");
    return;
  }
  FUZZ_CHECK(Installs == 1, "recovery without the recovery PPI");
  const Outcome Install = *Calls.Of(host::Service::InstallPpi, 1);
  FUZZ_CHECK(Status == Install.Status, "the recovery PPI's status not passed on");
  const bool Listed = Pei.FindPpi(gEfiPeiBootInRecoveryModePpiGuid) != nullptr;
  FUZZ_CHECK(Listed == Install.Done && Pei.Ppis().size() == (Install.Done ? 1u : 0u),
             "the PPI database does not hold exactly the recovery PPI");
}

}  // namespace

void EncodePublishParams(const PublishInput &P, InputWriter &W) {
  if (P.Faults.size() > 3 || P.AreaQueries.size() > 7 || P.Table.size() > 0xFFFF) {
    throw std::length_error("a publication input holds at most 3 faults, 7 queries and a 64 KiB table");
  }
  W.U8(P.WindowIndex);
  W.U8(static_cast<std::uint8_t>((P.ZeroFill ? 1 : 0) | (P.RoundHobLengths ? 2 : 0) | (P.SmallHeap ? 4 : 0) |
                                 (P.AgainstTop ? 8 : 0) | (P.RecoveryAlready ? 0x10 : 0)));
  W.U8(P.HobFill).U32(P.TableOffset);
  W.U8(static_cast<std::uint8_t>(P.Faults.size()));
  for (auto &F : P.Faults) {
    const auto *Which = std::find(std::begin(kPublishFaultServices), std::end(kPublishFaultServices), F.Which);
    W.U8(static_cast<std::uint8_t>(Which - std::begin(kPublishFaultServices)))
        .U8(static_cast<std::uint8_t>(F.Nth - 1))
        .U8(F.StatusIndex);
  }
  W.U8(static_cast<std::uint8_t>(P.AreaQueries.size()));
  for (auto Type : P.AreaQueries) {
    W.U8(Type);
  }
  W.U16(static_cast<std::uint16_t>(P.Table.size())).Append(P.Table);
}

Bytes EncodePublishInput(const PublishInput &P, std::span<const std::uint8_t> Image) {
  InputWriter W;
  EncodePublishParams(P, W);
  EncodeSegments(Image, P.ZeroFill ? 0x00 : 0xFF, W);
  return W.Data();
}

void DecodePublishInput(InputReader &In, PublishInput &P) {
  P.Faults.clear();
  P.AreaQueries.clear();
  P.WindowIndex = In.U8() % std::size(kPublishWindowSizes);
  const std::uint8_t Flags = In.U8();
  P.ZeroFill = Flags & 1;
  P.RoundHobLengths = Flags & 2;
  P.SmallHeap = Flags & 4;
  P.AgainstTop = Flags & 8;
  P.RecoveryAlready = Flags & 0x10;
  P.HobFill = In.U8();
  P.TableOffset = In.U32();
  const unsigned Faults = In.U8() % 4;
  for (unsigned I = 0; I < Faults; ++I) {
    PublishFault F;
    F.Which = kPublishFaultServices[In.U8() % std::size(kPublishFaultServices)];
    F.Nth = static_cast<std::uint8_t>(In.U8() % 16 + 1);
    F.StatusIndex = In.U8() % (std::size(kFaultStatuses) + 1);
    P.Faults.push_back(F);
  }
  const unsigned Queries = In.U8() % 8;
  for (unsigned I = 0; I < Queries; ++I) {
    P.AreaQueries.push_back(In.U8());
  }
  const auto Table = In.Take(In.U16());
  P.Table.assign(Table.begin(), Table.end());
}

void RunPublish(std::span<const std::uint8_t> Input) {
  InputReader In(Input);
  static PublishInput Kept;
  DecodePublishInput(In, Kept);
  const PublishInput &P = Kept;
  const auto Table = std::span<const std::uint8_t>(P.Table);

  const std::uint32_t Size = kPublishWindowSizes[P.WindowIndex];
  host::FlashWindow &Window = KeptWindow(Size, P.ZeroFill ? 0x00 : 0xFF);
  WriteSegments(In, Window);
  const std::size_t Used = Table.size() < Size ? Table.size() : Size;
  const std::uint32_t Offset = P.AgainstTop ? static_cast<std::uint32_t>(Size - Used) : P.TableOffset % Size;
  Window.Write(Offset, Table);
  const auto Image = Window.Bytes();
  const std::uint32_t FlashMap = Window.Base() + Offset;
  if (Offset + kTableHeader <= Size && (Image[Offset + 10] | (Image[Offset + 11] << 8)) > kMaxTableEntries) {
    return;
  }

  host::FoundationConfig Config;
  Config.HeapSize = P.SmallHeap ? 16 * 1024 : 256 * 1024;
  Config.HobFill = P.HobFill;
  Config.RoundHobLengths = P.RoundHobLengths;
  Config.BootMode = P.RecoveryAlready ? BOOT_IN_RECOVERY_MODE : BOOT_WITH_FULL_CONFIGURATION;
  host::Foundation &Pei = ReusedFoundation(3, Config);
  Pei.Activate();
  std::map<std::pair<host::Service, unsigned>, EFI_STATUS> Planned;
  for (auto &F : P.Faults) {
    // Past the listed errors: success without doing anything.
    const EFI_STATUS Status = F.StatusIndex < std::size(kFaultStatuses) ? kFaultStatuses[F.StatusIndex] : EFI_SUCCESS;
    Pei.InjectFault(ServiceOf(F.Which), F.Nth, Status);
    Planned[{ServiceOf(F.Which), F.Nth}] = Status;  // a later plan for the same call wins, as in the Foundation
  }
  CallOutcomes Calls(Pei, Planned);
  const EFI_BOOT_MODE ModeBefore = Pei.BootMode();

  BOOLEAN MainLeftOut = 2;  // neither TRUE nor FALSE: it must be written
  const EFI_STATUS Status = PublishFlashMapHobs(FlashMap, &MainLeftOut);
  const Published Want = ModelPublication(Image, Offset, Calls);
  FUZZ_CHECK(Status == Want.Status, "PublishFlashMapHobs' status is not the failed area HOB's, or success");
  FUZZ_CHECK(MainLeftOut == (Want.MainLeftOut ? TRUE : FALSE), "MainLeftOut does not follow the first main entry");
  FUZZ_CHECK(Pei.CallCount(host::Service::CreateHob) == Want.CreateHobCalls,
             "PublishFlashMapHobs made other CreateHob calls than its entries ask for");
  FUZZ_CHECK(Pei.CallCount(host::Service::SetBootMode) == 0 && Pei.CallCount(host::Service::InstallPpi) == 0,
             "PublishFlashMapHobs did more than make HOBs");
  CheckPublishedHobs(Pei, Want, P.HobFill);
  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after publication");

  bool Damaged = false;
  for (const TableEntry &Main : MainAreas(Image, Offset, Want)) {
    Damaged = Damaged || !VolumeSound(Image, Window.Base(), Main);
  }
  const EFI_STATUS Checked = CheckMainVolume(FlashMap, MainLeftOut);
  CheckMainVolumeCheck(Pei, Checked, Damaged, ModeBefore, Calls);

  for (auto Type : P.AreaQueries) {
    RunAreaQuery(Pei, &gFlashMapPpi, Type);
  }
  FUZZ_CHECK(Pei.ValidateHobList().empty(), "the HOB list is unsound after the queries");
}

}  // namespace portolan::fuzz
