// SPDX-License-Identifier: Apache-2.0
#include "run/Run.h"
#include "run/Explain.h"
#include "run/TargetPool.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ConfigPpi.h"
#include "FlashMapPpi.h"
#include "PiFirmwareVolume.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "fv/FvWalk.h"
#include "platform/FlashRead.h"
#include "startup/Startup.h"
#include "text/HexText.h"
#include "text/NumberText.h"

namespace portolan::run {

using text::HexText;

namespace {

// The FvLength of a volume header at Address, when the window holds "_FVH" there.
std::optional<std::uint64_t> VolumeAt(std::uint32_t Address) {
  // Signature stays 0 unless the first read succeeds, so an address that cannot be read never
  // passes for a volume.
  UINT32 Signature = 0;
  UINT64 Length = 0;
  // Address is widened to 64 bits before the field offset is added, so a header near 4 GiB does
  // not wrap round to a low address. The length is read only after the signature matches, and a
  // failed read gives the same empty result as a missing volume.
  if (!FlashRead32(std::uint64_t{Address} + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature) ||
      Signature != EFI_FVH_SIGNATURE ||
      !FlashRead64(std::uint64_t{Address} + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &Length)) {
    return std::nullopt;
  }
  return Length;
}

// Runs the module's own walk over the volume and asks for this exact table. A volume that holds
// some other flash map does not count, since the label must name where the reported table came
// from.
bool TableIn(std::uint32_t Volume, std::uint32_t Table) {
  auto Length = VolumeAt(Volume);
  if (!Length) return false;
  UINT64 Base = 0;
  UINT32 Size = 0;
  UINT32 Found = FLASH_MAP_NONE;
  return FindFlashMapInFv(Volume, *Length, &Base, &Size, &Found) == EFI_SUCCESS && Found == Table;
}

}  // namespace

// Works by elimination after the search: the first volume walk that yields the same table names
// the stage, and a table that no volume walk yields is put down to the raw scan. Without a table,
// FoundBy keeps Stage::None.
void LabelStage(Located &L, std::uint32_t BootFv) {
  if (!L.FlashMap) return;
  const std::uint32_t Table = *L.FlashMap;
  if (TableIn(FIXED_FLASH_MAP_VOLUME, Table)) {
    L.FoundBy = Stage::FixedVolume;
    L.Volume = FIXED_FLASH_MAP_VOLUME;
    return;
  }
  // The candidate is 64 bits wide and unsigned. With BootFv below one step the first subtraction
  // wraps to a huge value, and the BootFv test in the condition stops the loop before that value
  // is used.
  for (std::uint64_t Candidate = std::uint64_t{BootFv} - VOLUME_SEARCH_STEP;
       BootFv >= VOLUME_SEARCH_STEP && Candidate > FLASH_SEARCH_FLOOR; Candidate -= VOLUME_SEARCH_STEP) {
    if (TableIn(static_cast<std::uint32_t>(Candidate), Table)) {
      L.FoundBy = Stage::VolumeBelowBoot;
      L.Volume = static_cast<std::uint32_t>(Candidate);
      return;
    }
  }
  // Volume is left at 0 here, because the raw scan walks no volume.
  L.FoundBy = Stage::RawScan;
}

namespace {

// Makes one GetConfigValue call and keeps both the size passed in and the size handed back.
// AnswerGet uses it for the explicit-size call, the size query and the read.
GetCall CallGet(const EFI_PEI_SERVICES **Services, CONFIG_PPI *Ppi, const std::u16string &Name, std::uint32_t SizeIn,
                bool DataNull) {
  GetCall C;
  C.SizeIn = SizeIn;
  C.DataNull = DataNull;
  // One byte at least, so a zero-size buffer is still a real, non-null one.
  std::unique_ptr<std::uint8_t[]> Buffer;
  if (!DataNull) Buffer = std::make_unique<std::uint8_t[]>(std::max<std::uint32_t>(SizeIn, 1));
  UINT32 Size = SizeIn;
  C.Status = Ppi->GetConfigValue(Services, Ppi, Name.c_str(), &Size, Buffer.get());
  C.SizeOut = Size;
  if (C.Status == EFI_SUCCESS && Buffer) {
    // The copy is held to the buffer's own size whatever the service reports. With SizeIn 4 and a
    // returned size of 6, SizeOut records 6 but only 4 bytes are copied. With SizeIn 0 the spare
    // byte is not copied and Data is present but empty.
    const std::uint32_t Valid = std::min(Size, SizeIn);
    C.Data = std::vector<std::uint8_t>(Buffer.get(), Buffer.get() + Valid);
  }
  return C;
}

// The boot volume as given, else as FfsFindNextVolume should give it.
void ChooseBootFv(RunReport &R, const RunOptions &Options, const host::FlashWindow &Window,
                  const std::string &ImageName) {
  // A given address is taken as it stands, and BootFvGiven lets the text report say where it came
  // from. Otherwise the volume is looked for in the window, not in the whole image.
  if (Options.BootFv) {
    R.BootFv = *Options.BootFv;
    R.BootFvGiven = true;
  } else if (auto Fv = host::DefaultBootFv(Window.Bytes())) {
    R.BootFv = *Fv;
  } else {
    throw RunError(ImageName +
                   ": no firmware volume reaches the top of the window and none starts at a 64 KiB "
                   "boundary; give the boot volume with --boot-fv ADDR");
  }
}

// The search on its own, fault-free, for the "located" part of the report.
Located LocateAlone(const host::FoundationConfig &Config) {
  // This Foundation is separate from the one the entry runs under, so the HOBs and service calls
  // of this search do not appear in the report or count towards an injected fault's Nth call.
  host::Foundation Quiet(Config);
  Quiet.Activate();
  Located L;
  UINT64 Base = 0;
  UINT32 Size = 0;
  UINT32 Table = FLASH_MAP_NONE;
  // The table is kept only on success, while the file data's base and size are copied whatever the
  // status. Both stay 0 when the search writes neither.
  if (LocateFlashMap(&Base, &Size, &Table) == EFI_SUCCESS) L.FlashMap = Table;
  L.FileDataBase = Base;
  L.FileDataSize = Size;
  LabelStage(L, Config.BootFv);
  return L;
}

// The HOB that holds the FLASH_AREA_ENTRY at Entries in its payload: its index
// in the list and a copy of the entry; empty when none does.
std::optional<std::pair<std::size_t, FLASH_AREA_ENTRY>> EntryInHobs(const host::Foundation &Pei,
                                                                    const FLASH_AREA_ENTRY *Entries) {
  const std::uintptr_t P = reinterpret_cast<std::uintptr_t>(Entries);
  const auto Hobs = Pei.Hobs();
  for (std::size_t I = 0; I < Hobs.size(); ++I) {
    const std::uintptr_t Start = reinterpret_cast<std::uintptr_t>(Hobs[I]);
    // The whole entry must lie between the 24-byte GUID HOB header and the HOB's end. The
    // addresses are compared as integers because ordering pointers into unrelated objects is not
    // defined by the language. A null pointer matches no HOB.
    if (P >= Start + sizeof(EFI_HOB_GUID_TYPE) && P + sizeof(FLASH_AREA_ENTRY) <= Start + Hobs[I]->HobLength) {
      FLASH_AREA_ENTRY Copy;
      std::memcpy(&Copy, Entries, sizeof(Copy));
      return std::pair{I, Copy};
    }
  }
  return std::nullopt;
}

// FindAreaEntries through the flash map PPI the entry installed.
AreaAnswer AnswerArea(host::Foundation &Pei, const AreaQuery &Area) {
  const EFI_PEI_SERVICES **Services = Pei.Services();
  AreaAnswer A;
  A.AreaType = Area.AreaType;
  A.NullNumEntries = Area.NullNumEntries;
  A.NullEntries = Area.NullEntries;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Interface = nullptr;
  A.Status = (*Services)->LocatePpi(Services, &gFlashMapPpiGuid, 0, &Descriptor, &Interface);
  // A successful lookup that hands back a null interface also stops here, so PpiLocated, not
  // Status, tells whether the service was called.
  if (A.Status != EFI_SUCCESS || Interface == nullptr) return A;
  A.PpiLocated = true;
  auto *Ppi = static_cast<FLASH_MAP_PPI *>(Interface);
  // Sentinels tell an out-value the service wrote from one it left alone.
  constexpr UINT32 kUnwritten = 0xA5A5A5A5;
  FLASH_AREA_ENTRY Marker{};
  UINT32 NumEntries = kUnwritten;
  FLASH_AREA_ENTRY *Entries = &Marker;
  // When the query asks for a null out-pointer, the local behind it keeps its sentinel, so the
  // answer shows that value as not written.
  A.Status = Ppi->FindAreaEntries(Services, Ppi, Area.AreaType, nullptr, Area.NullNumEntries ? nullptr : &NumEntries,
                                  Area.NullEntries ? nullptr : &Entries);
  if (NumEntries != kUnwritten) A.NumEntries = NumEntries;
  if (Entries != &Marker) {
    // The returned pointer is read only if it falls inside a HOB; otherwise it is just flagged.
    // HobIndex counts in the order of Pei.Hobs(), which is the order RecordFoundation copies into
    // R.Hobs.
    const auto Held = EntryInHobs(Pei, Entries);
    A.EntriesOutsideHobs = !Held;
    if (Held) {
      A.HobIndex = Held->first;
      A.Entry = Held->second;
    }
  }
  return A;
}

// GetConfigValue through the configuration PPI the entry installed: one call
// with the query's size, or a size query and the read it asks for.
GetAnswer AnswerGet(const EFI_PEI_SERVICES **Services, const GetQuery &Get) {
  GetAnswer A;
  A.Name = Get.Name;
  A.SizeIn = Get.Size;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Interface = nullptr;
  const EFI_STATUS LocateStatus = (*Services)->LocatePpi(Services, &gConfigPpiGuid, 0, &Descriptor, &Interface);
  if (LocateStatus != EFI_SUCCESS || Interface == nullptr) {
    // No call was made, so Final repeats what the query asked for and SizeOut equals SizeIn. The
    // status is that of the lookup.
    A.Final.Status = LocateStatus;
    A.Final.SizeIn = Get.Size.value_or(0);
    A.Final.DataNull = Get.DataNull;
    A.Final.SizeOut = A.Final.SizeIn;
    return A;
  }
  A.PpiLocated = true;
  auto *Ppi = static_cast<CONFIG_PPI *>(Interface);
  // An explicit size of 0 is still a size and takes this single-call path.
  if (Get.Size) {
    A.Final = CallGet(Services, Ppi, Get.Name, *Get.Size, Get.DataNull);
    return A;
  }
  A.SizeQuery = CallGet(Services, Ppi, Get.Name, 0, true);
  A.Final = *A.SizeQuery;
  // For a 6-byte value the size query answers EFI_BUFFER_TOO_SMALL with SizeOut 6, and a second
  // call reads into a 6-byte buffer. On another status, or a size above kMaxReadBack, Final stays
  // a copy of the size query.
  if (A.SizeQuery->Status == EFI_BUFFER_TOO_SMALL && A.SizeQuery->SizeOut <= kMaxReadBack) {
    A.Final = CallGet(Services, Ppi, Get.Name, A.SizeQuery->SizeOut, false);
  }
  return A;
}

// The HOB list, the PPI database and the call log as the run left them.
void RecordFoundation(RunReport &R, const host::Foundation &Pei) {
  for (const EFI_HOB_GENERIC_HEADER *H : Pei.Hobs()) {
    HobRecord Hob;
    Hob.Type = H->HobType;
    Hob.Length = H->HobLength;
    const auto *Start = reinterpret_cast<const std::uint8_t *>(H);
    Hob.Bytes.assign(Start, Start + H->HobLength);
    // A GUID HOB shorter than its 24-byte header keeps only its raw bytes and no Name. In a
    // 40-byte one, bytes 8 to 23 are the name and the last 16 the payload.
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION && H->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name;
      std::memcpy(&Name, Start + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Name));
      Hob.Name = Name;
      Hob.Payload.assign(Start + sizeof(EFI_HOB_GUID_TYPE), Start + H->HobLength);
    }
    R.Hobs.push_back(std::move(Hob));
  }
  for (const host::InstalledPpi &P : Pei.Ppis()) {
    // The interface pointer is a host address, so only whether it is null is kept.
    R.Ppis.push_back(PpiRecord{P.Guid, static_cast<std::uint32_t>(P.Flags), P.Ppi == nullptr});
  }
  for (const host::CallRecord &C : Pei.Calls()) R.Calls.push_back(CallLogEntry{C.Which, C.Args, C.Status});
  R.HobListProblems = Pei.ValidateHobList();
}

}  // namespace

// LocatedJson writes these strings as the "stage" value, so changing one changes what tools read.
const char *StageName(Stage S) {
  switch (S) {
    case Stage::FixedVolume:
      return "fixed_volume";
    case Stage::VolumeBelowBoot:
      return "volume_below_boot";
    case Stage::RawScan:
      return "raw_scan";
    case Stage::None:
      break;
  }
  return "none";
}

std::uint64_t PoolSizeOf(const CallLogEntry &C) {
  constexpr std::string_view kKey = "Size=";
  const std::size_t At = C.Args.find(kKey);
  if (At == std::string::npos) return 0;
  // "Size=24 " followed by more gives "24". With no space after the number, find returns npos and
  // the oversized count makes substr run to the end of the string.
  const std::string Digits = C.Args.substr(At + kKey.size(), C.Args.find(' ', At) - At - kKey.size());
  const text::ParsedNumber N = text::ParseUnsigned(Digits, false);
  // Digits that do not parse count as 0, so a sum over many calls goes on without them.
  return N.Why == text::ParsedNumber::None ? N.Value : 0;
}

RunReport RunImage(std::span<const std::uint8_t> Image, const RunOptions &Options, const std::string &ImageName) {
  return RunImage(host::FlashWindow::FromBuffer(Image, ImageName), Options, ImageName);  // throws, naming a bad size
}

RunReport RunImage(const host::FlashWindow &Image, const RunOptions &Options, const std::string &ImageName) {
  RunReport R;
  R.ImageName = ImageName;
  R.Target = Options.Target;
  R.FlashBase = Options.FlashBase.value_or(host::FirmwareFlashBase());
  if (R.FlashBase % host::FlashWindow::kSizeGranule != 0) {
    throw RunError("flash base " + HexText(R.FlashBase, 8) + " is not on a 4 KiB boundary");
  }
  R.ImageBase = Image.Base();
  // Only the window's part is mapped, with guard pages around it: the module
  // reads nothing below the flash base, as on the IA-32 build.
  std::optional<host::FlashWindow> Tail;
  // With a 16 MiB image at 0xFF000000 and a flash base of 0xFFC00000, the top 4 MiB remain. A
  // flash base at or below the image's base leaves the image whole.
  if (R.FlashBase > R.ImageBase) Tail.emplace(Image.Tail(R.FlashBase - R.ImageBase));
  const host::FlashWindow &Window = Tail ? *Tail : Image;
  R.WindowBase = Window.Base();
  R.WindowSize = Window.Size();
  ChooseBootFv(R, Options, Window, ImageName);

  // One configuration serves the lone search, the real run and ExplainValue, so they agree on boot
  // volume and heap size.
  host::FoundationConfig Config;
  Config.HeapSize = Options.HeapSize;
  Config.HobFill = Options.HobFill;
  Config.RoundHobLengths = Options.RoundHobLengths;
  Config.BootMode = Options.BootMode;
  Config.BootFv = R.BootFv;
  // Flash reads go through the active window, so this object must outlive the search, the entry,
  // the queries and the explanations below.
  const host::ActiveWindow Active(Window);
  R.Found = LocateAlone(Config);

  host::Foundation Pei(Config);
  // Faults go in before the entry runs, so Nth counts from the run's first call of that service.
  for (const Fault &F : Options.Faults) Pei.InjectFault(F.Which, F.Nth, F.Status);
  Pei.Activate();
  R.BootModeBefore = Pei.BootMode();
  R.Status = PeimEntry(nullptr, Pei.Services());
  // Read before the queries, so the before and after values bracket the entry alone.
  R.BootModeAfter = Pei.BootMode();

  for (const Query &Q : Options.Queries) {
    if (const auto *Area = std::get_if<AreaQuery>(&Q)) {
      R.Answers.push_back(AnswerArea(Pei, *Area));
    } else {
      R.Answers.push_back(AnswerGet(Pei.Services(), std::get<GetQuery>(Q)));
    }
  }
  // Recorded after the queries, so HOBs and calls they caused are included. PredictPool works on
  // the recorded report and has to come after this.
  RecordFoundation(R, Pei);
  PredictPool(R, R.Target);

  R.MainVolume = ExplainMainVolume(R.Found.FlashMap, R.Hobs);
  // One source is added for each located get, in answer order. WriteQueries pairs the two lists by
  // the same rule, so a change here needs one there.
  for (const Answer &Any : R.Answers) {
    const auto *Get = std::get_if<GetAnswer>(&Any);
    if (Get != nullptr && Get->PpiLocated)
      R.Sources.push_back(ExplainValue(*Get, R.Hobs, R.Found, Config, R.WindowBase));
  }
  return R;
}

}  // namespace portolan::run
