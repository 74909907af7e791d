// SPDX-License-Identifier: Apache-2.0
// Running the module's entry once under the emulated PEI Foundation on a flash
// image, then calling its PPIs as another PEI module would, and reporting what
// happened (run/ReportOut.h writes it: as text for a person, as JSON for tools;
// the report carries no host address, so runs on other hosts, or on the real
// IA-32 build, compare field by field).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "FlashMap.h"
#include "error/HostError.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"
#include "run/PoolLayout.h"

namespace portolan::run {

// A bad run request or an image that cannot be run; the message says which.
struct RunError : HostError {
  using HostError::HostError;
};

struct Fault {
  host::Service Which = host::Service::CreateHob;
  unsigned Nth = 1;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
};

// FindAreaEntries(AreaType) through the installed flash map PPI; with
// NullNumEntries or NullEntries that out-pointer is passed as null, as a
// careless caller would.
struct AreaQuery {
  AreaQuery() = default;
  // Spelled out so emplace(std::in_place_type<AreaQuery>, Type) builds with clang 14 too.
  explicit AreaQuery(std::uint8_t Type) : AreaType(Type) {}
  std::uint8_t AreaType = 0;
  bool NullNumEntries = false;
  bool NullEntries = false;
};

// GetConfigValue(Name) through the installed configuration PPI. With Size: one
// call with *DataSize = Size and a Size-byte buffer (or a null Data when
// DataNull). Without: a size query (*DataSize = 0, null Data), then, when it
// answers EFI_BUFFER_TOO_SMALL, a read with the size it returned.
// A value whose size query answers more than this is not read back, and no
// query asks for more: no store inside a 16 MiB window holds one, so the
// answer is itself the finding.
inline constexpr std::uint32_t kMaxReadBack = 64u << 20;

struct GetQuery {
  std::u16string Name;
  std::optional<std::uint32_t> Size;
  bool DataNull = false;
};

using Query = std::variant<AreaQuery, GetQuery>;

struct RunOptions {
  // The window is [FlashBase, 4 GiB) intersected with the image, which ends at
  // 4 GiB. Default: host::FirmwareFlashBase(). On a 4 KiB boundary.
  std::optional<std::uint32_t> FlashBase;
  std::optional<std::uint32_t> BootFv;  // default: host::DefaultBootFv(window)
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::size_t HeapSize = 256 * 1024;
  std::uint8_t HobFill = 0xA5;
  bool RoundHobLengths = false;
  std::vector<Fault> Faults;
  std::vector<Query> Queries;  // answered in this order, after the entry
  // Whose pool requests the report gives: the IA-32 PEIM's (portolan.efi) or
  // the x64 one's (portolan-x64.efi). The run itself is the host's either way.
  Arch Target = Arch::Ia32;
};

// Which stage of the module's search yields the table.
enum class Stage { None, FixedVolume, VolumeBelowBoot, RawScan };
const char *StageName(Stage S);

// What LocateFlashMap finds on the image, run on its own under a fault-free
// Foundation.
struct Located {
  std::optional<std::uint32_t> FlashMap;
  std::uint64_t FileDataBase = 0;
  std::uint32_t FileDataSize = 0;
  Stage FoundBy = Stage::None;
  std::uint32_t Volume = 0;  // the volume walked, for the two volume stages
};

// Names the stage that yields L.FlashMap and the volume walked, walking the
// stages as the module does over the active flash window; a label for the
// report, the module's own result stays the reference.
void LabelStage(Located &L, std::uint32_t BootFv);

struct HobRecord {
  std::uint16_t Type = 0;
  std::uint16_t Length = 0;
  std::vector<std::uint8_t> Bytes;  // the whole HOB as it stood after the run
  // GUID-extension HOBs: the Name and the bytes after the 24-byte header.
  std::optional<EFI_GUID> Name;
  std::vector<std::uint8_t> Payload;
};

struct PpiRecord {
  EFI_GUID Guid{};
  std::uint32_t Flags = 0;
  bool PpiNull = false;
};

struct CallLogEntry {
  host::Service Which;
  std::string Args;
  EFI_STATUS Status;
};

// Out-values that the call left untouched are empty.
struct AreaAnswer {
  std::uint8_t AreaType = 0;
  bool NullNumEntries = false;  // as the query passed them
  bool NullEntries = false;
  bool PpiLocated = false;
  EFI_STATUS Status = EFI_NOT_FOUND;  // LocatePpi's status when the PPI is not there
  std::optional<std::uint32_t> NumEntries;
  std::optional<std::size_t> HobIndex;  // index in RunReport::Hobs of the HOB *Entries points into
  std::optional<FLASH_AREA_ENTRY> Entry;
  bool EntriesOutsideHobs = false;  // *Entries written, but not into any HOB's payload
};

struct GetCall {
  std::uint32_t SizeIn = 0;
  bool DataNull = false;
  EFI_STATUS Status = EFI_NOT_FOUND;
  std::uint32_t SizeOut = 0;
  std::optional<std::vector<std::uint8_t>> Data;  // on EFI_SUCCESS with a buffer: the SizeOut bytes
};

struct GetAnswer {
  std::u16string Name;
  std::optional<std::uint32_t> SizeIn;  // the query's Size; empty for the two-call form
  bool PpiLocated = false;
  // Two-call form: the size query, and in Final the read that followed it, or
  // the size query again when it did not answer EFI_BUFFER_TOO_SMALL.
  std::optional<GetCall> SizeQuery;
  GetCall Final;  // the PPI's LocatePpi status when the PPI is not there
};

using Answer = std::variant<AreaAnswer, GetAnswer>;

// Why the main-volume check passes or sends the boot to recovery: the first
// Kind 0 type-1 entry of the table LocateFlashMap finds, tested on its own
// with the module's walk under a fault-free Foundation.
struct MainVolumeCheck {
  bool Tested = false;  // false: no Kind 0 entry of type 1, nothing tested
  std::uint32_t Base = 0;
  std::uint64_t Length = 0;
  bool Sound = true;
  std::string Reason;                    // one sentence
  std::optional<std::uint32_t> Address;  // of what failed: the "_FVH" word or the file header
};

// Which store answers a GetConfigValue, from the module's reader run on each
// store on its own under a fault-free Foundation with the run's heap size.
struct ValueSource {
  std::u16string Name;
  EFI_STATUS PrimaryStatus = EFI_NOT_FOUND;
  std::optional<EFI_STATUS> FallbackStatus;  // empty when the primary's answer is final
  // Why a store did not answer, in the reader's terms ("its region at
  // 0xFF000000 lies below the flash window ..."); empty when it holds the value.
  std::string PrimaryReason;
  std::optional<std::string> FallbackReason;  // with FallbackStatus
  // "primary", "fallback", or empty when neither answers (a primary read
  // short of pool is final and answers EFI_OUT_OF_RESOURCES).
  std::optional<std::string> Store;
  std::optional<std::uint32_t> StoreBase;
  std::optional<std::uint32_t> RecordOffset;  // of the value record, from the store's base
};

// A report read back from firmware that ran the module (host/boot's report
// lines: the boot stub's under QEMU, the observer's under a real PEI core)
// rather than made by the emulated Foundation: who ran it, and what it could
// not know, which the text prints as not known and the JSON as null.
struct FirmwareSource {
  std::string Core;  // "the boot stub", "OVMF IA32's PEI core"
  bool StatusKnown = true;
  std::string StatusWhy;      // how the status is known, or why it is not
  bool FlashMapKnown = true;  // located's flash_map and stage
  bool FileDataKnown = true;
  bool BootModeBeforeKnown = true;
  bool CallsKnown = true;
};

struct RunReport {
  std::string ImageName;
  std::optional<FirmwareSource> Firmware;  // empty: the emulated Foundation ran it
  Arch Target = Arch::Ia32;                // whose pool sizes the calls and pool HOBs give
  std::uint32_t ImageBase = 0;             // 4 GiB - the image's size
  std::uint32_t FlashBase = 0;             // as given or the firmware's
  std::uint32_t WindowBase = 0;            // the larger of the two: what the module can read
  std::uint32_t WindowSize = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::uint32_t BootFv = 0;
  bool BootFvGiven = false;  // from the options rather than found in the image
  Located Found;
  EFI_BOOT_MODE BootModeBefore = 0;
  EFI_BOOT_MODE BootModeAfter = 0;
  std::vector<HobRecord> Hobs;  // every HOB of the list in order, end HOB included
  std::vector<PpiRecord> Ppis;
  std::vector<CallLogEntry> Calls;
  std::vector<Answer> Answers;
  std::vector<std::string> HobListProblems;  // Foundation::ValidateHobList after the run
  MainVolumeCheck MainVolume;
  std::vector<ValueSource> Sources;  // one per GetQuery whose PPI was located, in order
};

// Maps the window's part of Image (which ends at 4 GiB), runs PeimEntry once
// and the queries after it. Throws RunError for a flash base off a 4 KiB
// boundary or when no boot volume can be chosen, and the flash window's error
// for an image it refuses.
RunReport RunImage(std::span<const std::uint8_t> Image, const RunOptions &Options,
                   const std::string &ImageName = "image");
// The same on a window already mapped (a file's, without a copy).
RunReport RunImage(const host::FlashWindow &Window, const RunOptions &Options, const std::string &ImageName = "image");

// The Size an AllocatePool call asked for, from the call log's "Size=N"; 0
// when the log holds no arguments.
std::uint64_t PoolSizeOf(const CallLogEntry &C);

}  // namespace portolan::run
