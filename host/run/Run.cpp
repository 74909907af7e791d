#include "run/Run.h"
#include "run/Explain.h"
#include "run/TargetPool.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ConfigPpi.h"
#include "FlashMapPpi.h"
#include "bytes/LittleEndian.h"
#include "flash/FlashWindow.h"
#include "fv/FvWalk.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "platform/FlashRead.h"
#include "startup/Startup.h"
#include "text/HexText.h"
#include "text/NumberText.h"

#ifndef PORTOLAN_FLASH_BASE
#error "PORTOLAN_FLASH_BASE comes from the build (CMakeLists.txt), the same value the IA-32 build decodes"
#endif
static_assert(PORTOLAN_FLASH_BASE % 0x1000 == 0, "the flash window starts on a 4 KiB boundary");

namespace portolan::run {

using text::HexText;

namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::uint32_t kFvhOffset = 0x28;
constexpr std::uint32_t kFvLengthOffset = 0x20;
// A value whose size query answers more than this is not read back: no store
// inside a 16 MiB window holds one, so the answer is itself the finding.
constexpr std::uint32_t kMaxReadBack = 64u << 20;
// A fault position beyond any run the module makes: a million service calls.
constexpr std::uint64_t kMaxFaultCall = 1000000;

std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | C >> 6));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | C >> 12));
      Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

// The FvLength of a volume header at Address, when the window holds "_FVH" there.
std::optional<std::uint64_t> VolumeAt(std::uint32_t Address) {
  UINT32 Signature = 0;
  UINT64 Length = 0;
  if (!FlashRead32(std::uint64_t{Address} + kFvhOffset, &Signature) || Signature != EFI_FVH_SIGNATURE ||
      !FlashRead64(std::uint64_t{Address} + kFvLengthOffset, &Length)) {
    return std::nullopt;
  }
  return Length;
}

bool TableIn(std::uint32_t Volume, std::uint32_t Table) {
  auto Length = VolumeAt(Volume);
  if (!Length) return false;
  UINT64 Base = 0;
  UINT32 Size = 0;
  UINT32 Found = FLASH_MAP_NONE;
  return FindFlashMapInFv(Volume, *Length, &Base, &Size, &Found) == EFI_SUCCESS && Found == Table;
}

}  // namespace

void LabelStage(Located &L, std::uint32_t BootFv) {
  if (!L.FlashMap) return;
  const std::uint32_t Table = *L.FlashMap;
  if (TableIn(FIXED_FLASH_MAP_VOLUME, Table)) {
    L.FoundBy = Stage::FixedVolume;
    L.Volume = FIXED_FLASH_MAP_VOLUME;
    return;
  }
  for (std::uint64_t Candidate = std::uint64_t{BootFv} - VOLUME_SEARCH_STEP;
       BootFv >= VOLUME_SEARCH_STEP && Candidate > FLASH_SEARCH_FLOOR; Candidate -= VOLUME_SEARCH_STEP) {
    if (TableIn(static_cast<std::uint32_t>(Candidate), Table)) {
      L.FoundBy = Stage::VolumeBelowBoot;
      L.Volume = static_cast<std::uint32_t>(Candidate);
      return;
    }
  }
  L.FoundBy = Stage::RawScan;
}

namespace {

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
    const std::uint32_t Valid = std::min(Size, SizeIn);
    C.Data = std::vector<std::uint8_t>(Buffer.get(), Buffer.get() + Valid);
  }
  return C;
}

// The boot volume as given, else as FfsFindNextVolume should give it.
void ChooseBootFv(RunReport &R, const RunOptions &Options, const host::FlashWindow &Window,
                  const std::string &ImageName) {
  if (Options.BootFv) {
    R.BootFv = *Options.BootFv;
    R.BootFvGiven = true;
  } else if (auto Fv = DefaultBootFv(Window.Bytes())) {
    R.BootFv = *Fv;
  } else {
    throw RunError(ImageName +
                   ": no firmware volume reaches the top of the window and none starts at a 64 KiB "
                   "boundary; give the boot volume with --boot-fv ADDR");
  }
}

// The search on its own, fault-free, for the "located" part of the report.
Located LocateAlone(const host::FoundationConfig &Config) {
  host::Foundation Quiet(Config);
  Quiet.Activate();
  Located L;
  UINT64 Base = 0;
  UINT32 Size = 0;
  UINT32 Table = FLASH_MAP_NONE;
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
  if (A.Status != EFI_SUCCESS || Interface == nullptr) return A;
  A.PpiLocated = true;
  auto *Ppi = static_cast<FLASH_MAP_PPI *>(Interface);
  // Sentinels tell an out-value the service wrote from one it left alone.
  constexpr UINT32 kUnwritten = 0xA5A5A5A5;
  FLASH_AREA_ENTRY Marker{};
  UINT32 NumEntries = kUnwritten;
  FLASH_AREA_ENTRY *Entries = &Marker;
  A.Status = Ppi->FindAreaEntries(Services, Ppi, Area.AreaType, nullptr, Area.NullNumEntries ? nullptr : &NumEntries,
                                  Area.NullEntries ? nullptr : &Entries);
  if (NumEntries != kUnwritten) A.NumEntries = NumEntries;
  if (Entries != &Marker) {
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
    A.Final.Status = LocateStatus;
    A.Final.SizeIn = Get.Size.value_or(0);
    A.Final.DataNull = Get.DataNull;
    A.Final.SizeOut = A.Final.SizeIn;
    return A;
  }
  A.PpiLocated = true;
  auto *Ppi = static_cast<CONFIG_PPI *>(Interface);
  if (Get.Size) {
    A.Final = CallGet(Services, Ppi, Get.Name, *Get.Size, Get.DataNull);
    return A;
  }
  A.SizeQuery = CallGet(Services, Ppi, Get.Name, 0, true);
  A.Final = *A.SizeQuery;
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
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION && H->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name;
      std::memcpy(&Name, Start + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Name));
      Hob.Name = Name;
      Hob.Payload.assign(Start + sizeof(EFI_HOB_GUID_TYPE), Start + H->HobLength);
    }
    R.Hobs.push_back(std::move(Hob));
  }
  for (const host::InstalledPpi &P : Pei.Ppis()) {
    R.Ppis.push_back(PpiRecord{P.Guid, static_cast<std::uint32_t>(P.Flags), P.Ppi == nullptr});
  }
  for (const host::CallRecord &C : Pei.Calls()) R.Calls.push_back(CallLogEntry{C.Which, C.Args, C.Status});
  R.HobListProblems = Pei.ValidateHobList();
}

// The keys of a report read back from firmware that it could not know, as
// null, and who ran the module.
void NullWhatFirmwareCannotShow(nlohmann::ordered_json &J, const FirmwareSource &Fw) {
  nlohmann::ordered_json Out;
  for (auto &[Key, Value] : J.items()) {
    Out[Key] = Value;
    if (Key == "arch") Out["core"] = Fw.Core;
    if (Key == "status_name" && !Fw.StatusWhy.empty()) Out["status_why"] = Fw.StatusWhy;
  }
  if (!Fw.StatusKnown) Out["status"] = Out["status_name"] = nullptr;
  if (!Fw.FlashMapKnown) Out["located"]["flash_map"] = Out["located"]["stage"] = nullptr;
  if (!Fw.FileDataKnown) Out["located"]["file_data_base"] = Out["located"]["file_data_size"] = nullptr;
  if (!Fw.BootModeBeforeKnown) Out["boot_mode"]["before"] = nullptr;
  if (!Fw.CallsKnown) Out["calls"] = nullptr;
  J = std::move(Out);
}

}  // namespace

std::uint32_t FirmwareFlashBase() { return PORTOLAN_FLASH_BASE; }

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

std::optional<std::uint32_t> DefaultBootFv(std::span<const std::uint8_t> Image) {
  if (Image.size() < 0x40 || Image.size() > k4GiB) return std::nullopt;
  const std::uint64_t Base = k4GiB - Image.size();
  std::optional<std::uint32_t> Top, Highest;
  for (std::size_t Offset = 0; Offset + 0x40 <= Image.size(); Offset += 0x1000) {
    if (bytes::ReadLe32(Image, Offset + kFvhOffset) != EFI_FVH_SIGNATURE) continue;
    const std::uint32_t Address = static_cast<std::uint32_t>(Base + Offset);
    const std::uint64_t Length = bytes::ReadLe64(Image, Offset + kFvLengthOffset);
    if (Length >= k4GiB - Address) Top = Address;  // the highest one that reaches the top
    if (Address % 0x10000 == 0) Highest = Address;
  }
  return Top ? Top : Highest;
}

AreaQuery ParseAreaQuery(const std::string &Text) {
  const std::size_t Colon = Text.find(':');
  const std::string Number = Text.substr(0, Colon);
  const text::ParsedNumber Type = text::ParseUnsigned(Number);
  if (Type.Why == text::ParsedNumber::NotANumber) throw RunError("--area: \"" + Number + "\" is not a number");
  if (Type.Why == text::ParsedNumber::TooLarge || Type.Value > 0xFF) {
    throw RunError("--area: " + Number + " does not fit in 8 bits");
  }
  AreaQuery Q(static_cast<std::uint8_t>(Type.Value));
  if (Colon == std::string::npos) return Q;
  const std::string Form = Text.substr(Colon + 1);
  if (Form == "null") {
    Q.NullNumEntries = true;
  } else if (Form == "null-entries") {
    Q.NullEntries = true;
  } else {
    throw RunError("--area \"" + Text +
                   "\": expected TYPE, TYPE:null (a null NumEntries) or TYPE:null-entries "
                   "(a null Entries), got \"" +
                   Form + "\" after the type");
  }
  return Q;
}

GetQuery ParseGetQuery(const std::string &Text) {
  GetQuery Q;
  std::string Name = Text;
  std::string Rest;
  if (auto Colon = Text.find(':'); Colon != std::string::npos) {
    Name = Text.substr(0, Colon);
    Rest = Text.substr(Colon + 1);
  }
  if (Name.empty()) throw RunError("--get \"" + Text + "\": empty variable name");
  for (unsigned char C : Name) {
    if (C < 0x20 || C > 0x7E) throw RunError("--get \"" + Text + "\": the name must be printable ASCII");
    Q.Name.push_back(static_cast<char16_t>(C));
  }
  if (Text.find(':') == std::string::npos) return Q;
  std::string SizeText = Rest;
  if (auto Colon = Rest.find(':'); Colon != std::string::npos) {
    SizeText = Rest.substr(0, Colon);
    if (Rest.substr(Colon + 1) != "null") {
      throw RunError("--get \"" + Text + "\": expected NAME:SIZE:null, got \"" + Rest.substr(Colon + 1) +
                     "\" after the size");
    }
    Q.DataNull = true;
  }
  const text::ParsedNumber Size = text::ParseUnsigned(SizeText);
  if (Size.Why == text::ParsedNumber::NotANumber) {
    throw RunError("--get \"" + Text + "\": size \"" + SizeText + "\" is not a number");
  }
  if (Size.Why == text::ParsedNumber::TooLarge || Size.Value > kMaxReadBack) {
    throw RunError("--get \"" + Text + "\": size " + SizeText + " is over " + std::to_string(kMaxReadBack) + " bytes");
  }
  Q.Size = static_cast<std::uint32_t>(Size.Value);
  return Q;
}

std::vector<host::Service> FaultableServices() {
  return {host::Service::CreateHob, host::Service::AllocatePool, host::Service::InstallPpi, host::Service::SetBootMode,
          host::Service::FfsFindNextVolume};
}

Fault ParseFault(const std::string &Text) {
  const std::string Usage = "--fail \"" + Text + "\": ";
  std::vector<std::string> Parts;
  std::size_t From = 0;
  while (true) {
    std::size_t Colon = Text.find(':', From);
    Parts.push_back(Text.substr(From, Colon == std::string::npos ? std::string::npos : Colon - From));
    if (Colon == std::string::npos) break;
    From = Colon + 1;
  }
  if (Parts.size() < 2 || Parts.size() > 3) throw RunError(Usage + "expected SERVICE:N[:STATUS]");
  Fault F;
  auto Which = host::ServiceFromName(Parts[0]);
  const std::vector<host::Service> Faultable = FaultableServices();
  if (!Which || std::find(Faultable.begin(), Faultable.end(), *Which) == Faultable.end()) {
    std::string Expected;
    for (std::size_t I = 0; I < Faultable.size(); ++I) {
      Expected += std::string(I == 0                      ? ""
                              : I + 1 == Faultable.size() ? " or "
                                                          : ", ") +
                  host::ServiceName(Faultable[I]);
    }
    throw RunError(Usage + "unknown service \"" + Parts[0] + "\" (expected " + Expected + ")");
  }
  F.Which = *Which;
  const text::ParsedNumber N = text::ParseUnsigned(Parts[1], false);
  if (N.Why == text::ParsedNumber::NotANumber || (N.Why == text::ParsedNumber::None && N.Value == 0)) {
    throw RunError(Usage + "call number \"" + Parts[1] + "\" is not a number from 1 up");
  }
  if (N.Why == text::ParsedNumber::TooLarge || N.Value > kMaxFaultCall) {
    throw RunError(Usage + "call number " + Parts[1] + " is too large (at most " + std::to_string(kMaxFaultCall) + ")");
  }
  F.Nth = static_cast<unsigned>(N.Value);
  if (Parts.size() == 3) {
    auto Status = host::StatusFromText(Parts[2]);
    if (!Status) throw RunError(Usage + "unknown status \"" + Parts[2] + "\" (a name like EFI_NOT_FOUND, or hex)");
    F.Status = *Status;
  }
  return F;
}

std::uint64_t PoolSizeOf(const CallLogEntry &C) {
  constexpr std::string_view kKey = "Size=";
  const std::size_t At = C.Args.find(kKey);
  if (At == std::string::npos) return 0;
  const std::string Digits = C.Args.substr(At + kKey.size(), C.Args.find(' ', At) - At - kKey.size());
  const text::ParsedNumber N = text::ParseUnsigned(Digits, false);
  return N.Why == text::ParsedNumber::None ? N.Value : 0;
}

RunReport RunImage(std::span<const std::uint8_t> Image, const RunOptions &Options, const std::string &ImageName) {
  return RunImage(host::FlashWindow::FromBuffer(Image, ImageName), Options, ImageName);  // throws, naming a bad size
}

RunReport RunImage(const host::FlashWindow &Image, const RunOptions &Options, const std::string &ImageName) {
  RunReport R;
  R.ImageName = ImageName;
  R.Target = Options.Target;
  R.FlashBase = Options.FlashBase.value_or(FirmwareFlashBase());
  if (R.FlashBase % host::FlashWindow::kSizeGranule != 0) {
    throw RunError("flash base " + HexText(R.FlashBase, 8) + " is not on a 4 KiB boundary");
  }
  R.ImageBase = Image.Base();
  // Only the window's part is mapped, with guard pages around it: the module
  // reads nothing below the flash base, as on the IA-32 build.
  std::optional<host::FlashWindow> Tail;
  if (R.FlashBase > R.ImageBase) Tail.emplace(Image.Tail(R.FlashBase - R.ImageBase));
  const host::FlashWindow &Window = Tail ? *Tail : Image;
  R.WindowBase = Window.Base();
  R.WindowSize = Window.Size();
  ChooseBootFv(R, Options, Window, ImageName);

  host::FoundationConfig Config;
  Config.HeapSize = Options.HeapSize;
  Config.HobFill = Options.HobFill;
  Config.RoundHobLengths = Options.RoundHobLengths;
  Config.BootMode = Options.BootMode;
  Config.BootFv = R.BootFv;
  Window.Activate();
  R.Found = LocateAlone(Config);

  host::Foundation Pei(Config);
  for (const Fault &F : Options.Faults) Pei.InjectFault(F.Which, F.Nth, F.Status);
  Pei.Activate();
  R.BootModeBefore = Pei.BootMode();
  R.Status = PeimEntry(nullptr, Pei.Services());
  R.BootModeAfter = Pei.BootMode();

  for (const Query &Q : Options.Queries) {
    if (const auto *Area = std::get_if<AreaQuery>(&Q)) {
      R.Answers.push_back(AnswerArea(Pei, *Area));
    } else {
      R.Answers.push_back(AnswerGet(Pei.Services(), std::get<GetQuery>(Q)));
    }
  }
  RecordFoundation(R, Pei);
  PredictPool(R, R.Target);

  R.MainVolume = ExplainMainVolume(R.Found.FlashMap, R.Hobs);
  for (const Answer &Any : R.Answers) {
    const auto *Get = std::get_if<GetAnswer>(&Any);
    if (Get != nullptr && Get->PpiLocated)
      R.Sources.push_back(ExplainValue(*Get, R.Hobs, R.Found, Config, R.WindowBase));
  }
  return R;
}

nlohmann::ordered_json ReportJson(const RunReport &R, bool EveryPoolRecord) {
  using nlohmann::ordered_json;
  ordered_json J;
  J["schema"] = kJsonSchemaVersion;
  J["arch"] = ArchName(R.Target);
  J["status"] = host::StatusHex(R.Status);
  J["status_name"] = host::StatusName(R.Status);
  J["boot_fv"] = HexText(R.BootFv);
  J["flash_window"] = {{"base", HexText(R.WindowBase, 8)},
                       {"size", R.WindowSize},
                       {"flash_base", HexText(R.FlashBase, 8)},
                       {"image_base", HexText(R.ImageBase, 8)}};
  ordered_json Loc;
  Loc["flash_map"] = R.Found.FlashMap ? ordered_json(HexText(*R.Found.FlashMap)) : ordered_json(nullptr);
  Loc["file_data_base"] = HexText(R.Found.FileDataBase);
  Loc["file_data_size"] = R.Found.FileDataSize;
  Loc["stage"] = StageName(R.Found.FoundBy);
  J["located"] = Loc;
  J["boot_mode"] = {{"before", R.BootModeBefore}, {"after", R.BootModeAfter}};

  // Where each HOB of the list stands in "hobs" as written, for hob_index.
  std::vector<std::size_t> Listed(R.Hobs.size());
  ordered_json Hobs = ordered_json::array();
  for (std::size_t I = 0; I < R.Hobs.size(); ++I) {
    const HobRecord &H = R.Hobs[I];
    if (!EveryPoolRecord && H.Type == EFI_HOB_TYPE_MEMORY_POOL) {
      std::size_t Count = 0;
      std::uint64_t Bytes = 0;
      for (; I + Count < R.Hobs.size() && R.Hobs[I + Count].Type == EFI_HOB_TYPE_MEMORY_POOL; ++Count) {
        Listed[I + Count] = Hobs.size();
        Bytes += R.Hobs[I + Count].Length;
      }
      Hobs.push_back({{"type", H.Type}, {"count", Count}, {"bytes", Bytes}});
      I += Count - 1;
      continue;
    }
    Listed[I] = Hobs.size();
    ordered_json O;
    O["type"] = H.Type;
    O["length"] = H.Length;
    if (H.Name) {
      O["name"] = guid::FormatGuid(*H.Name);
      O["payload"] = text::HexBytes(H.Payload);
    }
    Hobs.push_back(O);
  }
  J["hobs"] = Hobs;

  ordered_json Ppis = ordered_json::array();
  for (const PpiRecord &P : R.Ppis) {
    Ppis.push_back({{"guid", guid::FormatGuid(P.Guid)}, {"flags", HexText(P.Flags, 8)}, {"ppi_null", P.PpiNull}});
  }
  J["ppis"] = Ppis;

  ordered_json Calls = ordered_json::array();
  for (std::size_t I = 0; I < R.Calls.size(); ++I) {
    const CallLogEntry &C = R.Calls[I];
    if (!EveryPoolRecord && C.Which == host::Service::AllocatePool) {
      std::size_t Count = 0;
      std::uint64_t Bytes = 0;
      for (; I + Count < R.Calls.size() && R.Calls[I + Count].Which == host::Service::AllocatePool &&
             R.Calls[I + Count].Status == C.Status;
           ++Count) {
        Bytes += PoolSizeOf(R.Calls[I + Count]);
      }
      Calls.push_back({{"service", host::ServiceName(C.Which)},
                       {"status", host::StatusHex(C.Status)},
                       {"count", Count},
                       {"bytes", Bytes}});
      I += Count - 1;
      continue;
    }
    Calls.push_back({{"service", host::ServiceName(C.Which)}, {"status", host::StatusHex(C.Status)}});
  }
  J["calls"] = Calls;

  ordered_json Queries = ordered_json::array();
  for (const Answer &Any : R.Answers) {
    ordered_json O;
    if (const auto *A = std::get_if<AreaAnswer>(&Any)) {
      O["area"] = A->AreaType;
      if (A->NullNumEntries) O["num_entries_null"] = true;
      if (A->NullEntries) O["entries_null"] = true;
      O["ppi_located"] = A->PpiLocated;
      O["status"] = host::StatusHex(A->Status);
      O["num_entries"] = A->NumEntries ? ordered_json(*A->NumEntries) : ordered_json(nullptr);
      O["hob_index"] = A->HobIndex ? ordered_json(Listed.at(*A->HobIndex)) : ordered_json(nullptr);
      if (A->Entry) {
        O["entry"] = {{"attributes", A->Entry->Attributes},
                      {"base", HexText(A->Entry->Base)},
                      {"length", HexText(A->Entry->Length)},
                      {"file_system_guid", guid::FormatGuid(A->Entry->FileSystemGuid)}};
      } else {
        O["entry"] = nullptr;
      }
      if (A->EntriesOutsideHobs) O["entries_outside_hobs"] = true;
    } else {
      const auto &G = std::get<GetAnswer>(Any);
      O["get"] = Utf8(G.Name);
      O["ppi_located"] = G.PpiLocated;
      O["size_in"] = G.SizeIn ? ordered_json(*G.SizeIn) : ordered_json(nullptr);
      O["data_null"] = G.Final.DataNull;
      O["status"] = host::StatusHex(G.Final.Status);
      O["size_out"] = G.Final.SizeOut;
      O["data"] = G.Final.Data ? ordered_json(text::HexBytes(*G.Final.Data)) : ordered_json(nullptr);
      if (G.SizeQuery) {
        O["size_query"] = {{"status", host::StatusHex(G.SizeQuery->Status)}, {"size_out", G.SizeQuery->SizeOut}};
      }
    }
    Queries.push_back(O);
  }
  J["queries"] = Queries;
  ordered_json Problems = ordered_json::array();
  for (const std::string &P : R.HobListProblems) Problems.push_back(P);
  J["hob_list_problems"] = Problems;

  const MainVolumeCheck &M = R.MainVolume;
  ordered_json Main;
  Main["tested"] = M.Tested;
  Main["base"] = M.Tested ? ordered_json(HexText(M.Base, 8)) : ordered_json(nullptr);
  Main["length"] = M.Tested ? ordered_json(HexText(M.Length)) : ordered_json(nullptr);
  Main["sound"] = M.Tested ? ordered_json(M.Sound) : ordered_json(nullptr);
  Main["reason"] = M.Reason;
  Main["address"] = M.Address ? ordered_json(HexText(*M.Address, 8)) : ordered_json(nullptr);
  J["main_volume"] = Main;
  ordered_json Sources = ordered_json::array();
  for (const ValueSource &V : R.Sources) {
    ordered_json O;
    O["get"] = Utf8(V.Name);
    O["store"] = V.Store ? ordered_json(*V.Store) : ordered_json(nullptr);
    O["store_base"] = V.StoreBase ? ordered_json(HexText(*V.StoreBase, 8)) : ordered_json(nullptr);
    O["record_offset"] = V.RecordOffset ? ordered_json(*V.RecordOffset) : ordered_json(nullptr);
    O["primary_status"] = host::StatusHex(V.PrimaryStatus);
    O["fallback_status"] = V.FallbackStatus ? ordered_json(host::StatusHex(*V.FallbackStatus)) : ordered_json(nullptr);
    O["primary_reason"] = V.PrimaryReason.empty() ? ordered_json(nullptr) : ordered_json(V.PrimaryReason);
    O["fallback_reason"] =
        V.FallbackReason && !V.FallbackReason->empty() ? ordered_json(*V.FallbackReason) : ordered_json(nullptr);
    Sources.push_back(O);
  }
  J["value_sources"] = Sources;
  if (R.Firmware) NullWhatFirmwareCannotShow(J, *R.Firmware);
  return J;
}

}  // namespace portolan::run
