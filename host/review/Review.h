// SPDX-License-Identifier: Apache-2.0
// The inspector: a flash image as a firmware engineer reviews it. Firmware
// volumes and their files, flash map tables and their areas, the configuration
// stores the map names, and a verdict on each region: what the module would
// trip over (errors), what it ignores but a reviewer wants to know (warnings),
// and plain facts (info). Every byte is read through bounds checks; a
// malformed image gives findings, never a read outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FlashMap.h"
#include "edit/VolumeTree.h"
#include "flash/FlashWindow.h"
#include "image/Fmap.h"
#include "review/LookupPool.h"

namespace portolan::inspect {

enum class Level { Ok, Info, Warning, Error };
const char *LevelName(Level L);

struct Finding {
  Level Severity = Level::Info;
  std::string Region;  // "volume 0xFF9B0000", "area [2]", "store primary"
  std::string Message;
  std::string Code;                      // stable across releases: "area-overlap" (FindingCodes.h)
  std::optional<std::uint32_t> Address;  // what it is about; empty for the image as a whole
  bool Allowed = false;                  // named by an allowance: listed, but no part of the verdict
};

// A finding to accept: its code, at one address or, without one, anywhere.
struct Allowance {
  std::string Code;
  std::optional<std::uint32_t> Address;
};

struct FileInfo {
  std::uint32_t Address = 0;
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint8_t RawState = 0;
  std::uint8_t State = 0;  // polarity-corrected, reduced to its highest bit, as the walk reads it
  bool LargeFile = false;
  std::uint32_t Size = 0;          // the 24-bit Size
  std::uint32_t ExtendedSize = 0;  // large files
  std::uint32_t OccupiedSize = 0;  // 24-bit Size rounded up to 8: how far the walk steps
  bool HeaderChecksumOk = false;
  std::uint8_t HeaderChecksum = 0, HeaderChecksumExpected = 0;  // stored, and what would make it sound
  std::optional<bool> FileChecksumOk;                           // empty when the file runs outside the volume
  std::uint8_t FileChecksum = 0, FileChecksumExpected = 0;
  std::optional<std::string> UiName;                 // from its user interface section (edit/FileNames.h)
  std::optional<std::vector<EFI_GUID>> AprioriList;  // what an apriori file lists
  Level Verdict = Level::Ok;
};

struct VolumeInfo {
  std::uint32_t Base = 0;
  std::uint64_t FvLength = 0;
  EFI_GUID FileSystemGuid{};
  std::uint32_t Attributes = 0;
  bool ErasePolarity = false;
  std::uint16_t HeaderLength = 0;
  std::uint16_t ExtHeaderOffset = 0;
  std::optional<EFI_GUID> FvName;
  std::uint8_t Revision = 0;
  bool HeaderChecksumOk = false;
  std::uint16_t HeaderChecksum = 0, HeaderChecksumExpected = 0;
  std::vector<FileInfo> Files;               // the first files the walk visits, up to the report's cap
  std::size_t FilesNotListed = 0;            // visited by the walk past the cap
  std::string WalkEnd;                       // how the walk over the files ended
  std::optional<bool> SoundByModule;         // VerifyFvFileHeaders over FvLength
  std::optional<std::uint32_t> TableInFile;  // FindFlashMapInFv's table, when it finds one
  Level Verdict = Level::Ok;
};

struct AreaInfo {
  std::size_t Index = 0;  // in the table
  std::uint16_t Kind = 0;
  std::uint8_t AreaType = 0;
  EFI_GUID AreaGuid{};
  std::uint32_t Base = 0;
  std::uint32_t Length = 0;
  std::string Name;  // readable, unique in the table, at most 31 characters (AreaNames.h)
  Level Verdict = Level::Ok;
};

struct TableInfo {
  std::uint32_t Address = 0;
  std::uint16_t NumEntries = 0;
  std::size_t EntriesInImage = 0;  // entries that lie wholly inside the image
  bool UsedByModule = false;       // the one LocateFlashMap finds
  // The entries inside the image: of a table the module does not use, only
  // the first 64; of the one it uses, every one (each is checked), of which
  // the report lists the first kListedAreas.
  std::vector<AreaInfo> Areas;
};

// An FMAP ("__FMAP__", the flash layout coreboot's and ChromeOS's tools
// read) found in the image.
struct FmapAreaInfo {
  image::FmapArea Area;
  Level Verdict = Level::Ok;
};

struct FmapInfo {
  std::uint32_t Address = 0;  // of the signature
  std::string Fault;          // why the header is not read as an FMAP; empty when it is
  image::Fmap Header;         // the header's fields (its Areas are left empty)
  // Its areas: every one of the FMAP held against the flash map (each is
  // checked, and the report lists the first kListedAreas), of any other the
  // first 64.
  std::vector<FmapAreaInfo> Areas;
  // The first FMAP whose header reads, as dump_fmap and fwupd find it: the
  // one held against the module's flash map.
  bool Compared = false;
  Level Verdict = Level::Ok;
};

struct RecordInfo {
  std::uint32_t Offset = 0;  // from the store's base
  std::uint8_t Type = 0;
  std::uint16_t Size = 0;
  std::uint32_t Length = 0;  // the reader's step to the next record
  bool Live = false;
  bool Kept = false;                   // the reader asks pool to copy it into its lists (LookupPool.h)
  int Kind = 0;                        // 1 GUID, 2 name, 3 value, 0 other
  std::optional<std::uint16_t> Index;  // GUID and name records
  std::optional<EFI_GUID> Guid;
  std::optional<std::u16string> Name;
  std::optional<std::uint16_t> GuidIndex, NameIndex;  // value records
  std::optional<std::uint32_t> ValueLength;
  std::optional<std::vector<std::uint8_t>> Value;  // the value's bytes, when inside the record
  bool ChecksumOk = false;
  std::uint8_t Checksum = 0, ChecksumExpected = 0;
  Level Verdict = Level::Ok;
};

struct StoreInfo {
  std::string Role;  // "primary" or "fallback"
  std::uint32_t Base = 0;
  std::uint32_t Size = 0;
  std::optional<std::uint16_t> HeaderLength;
  std::optional<bool> HeaderChecksumOk;
  std::uint8_t HeaderChecksum = 0, HeaderChecksumExpected = 0;
  std::vector<RecordInfo> Records;         // the first records of the parse, up to the report's cap
  std::size_t RecordsNotListed = 0;        // parsed past the cap (their findings still count)
  std::vector<std::uint32_t> KeptLengths;  // of every record the reader would keep, listed or not
  std::string End;                         // how the parse ended
  bool Opens = true;                       // whether the module's OpenConfigStore would succeed
  PoolCost Pool;                           // what one lookup that opens this store spends, on IA-32
  Level Verdict = Level::Ok;
};

// Bytes that hold code: the data of PE32, PIC, TE and 16-bit code sections,
// and the body of the volume top file (the reset vector and what it jumps
// to). A "_FLASH_MAP" found there is an instruction's or a string's bytes,
// not a table.
struct CodeRange {
  std::uint32_t Base = 0;
  std::uint64_t End = 0;
  std::string What;  // "PE32 image of file <guid> at 0x..."
};

struct CodeSignature {
  std::uint32_t Address = 0;
  std::string Inside;  // the CodeRange's What
};

struct Report {
  std::string ImageName;
  std::uint32_t Base = 0;
  std::uint32_t Size = 0;
  // What the firmware reads: [WindowBase, 4 GiB), the flash base within the
  // image. The module's own checks run on that window only.
  std::uint32_t FlashBase = 0;
  std::uint32_t WindowBase = 0;
  std::optional<std::uint32_t> BootFv;
  std::vector<VolumeInfo> Volumes;
  // The first "_FLASH_MAP" tables by address, and the module's wherever it lies.
  std::vector<TableInfo> Tables;
  std::vector<CodeRange> Code;                  // in address order
  std::vector<CodeSignature> SignaturesInCode;  // signatures in code, not listed as tables (the first 64)
  std::size_t SignaturesInCodeNotListed = 0;
  std::size_t TablesNotListed = 0;           // signatures found past the cap
  std::vector<FmapInfo> Fmaps;               // "__FMAP__" at a 4-byte step, the first 64
  std::size_t FmapsNotListed = 0;            // signatures past those
  std::optional<std::uint32_t> ModuleTable;  // what LocateFlashMap finds
  std::uint64_t FileDataBase = 0;
  std::uint32_t FileDataSize = 0;
  std::vector<StoreInfo> Stores;
  // Volumes inside firmware volume image files, compressed or not, and the
  // sections that could not be looked into.
  std::vector<edit::VolumeRef> NestedVolumes;
  std::vector<std::string> NotOpened;
  std::uint64_t PoolBudget = 0;
  std::vector<Allowance> Allow;  // as given
  std::vector<Finding> Findings;
  std::size_t AllowedFindings = 0;  // all of them, also past the listing's cap
  Level Verdict = Level::Ok;        // the worst finding not allowed
};

// What a report lists at most, so that a hostile image (a megabyte of
// "_FLASH_MAP", a volume of empty file headers, a store of 4-byte records)
// makes a report of bounded size. What is left out is counted.
inline constexpr std::size_t kListedTables = 64;
inline constexpr std::size_t kListedEntries = 64;  // of a table the module does not use
inline constexpr std::size_t kListedAreas = 4096;  // of the table it uses, which are all checked
inline constexpr std::size_t kListedFilesPerVolume = 1024;
inline constexpr std::size_t kListedFiles = 4096;          // in all volumes together
inline constexpr std::size_t kListedRecords = 4096;        // per store
inline constexpr std::size_t kListedAprioriEntries = 256;  // per apriori file

struct InspectOptions {
  std::optional<std::uint32_t> FlashBase;  // default: host::FirmwareFlashBase(); on a 4 KiB boundary
  std::optional<std::uint32_t> BootFv;     // default: as portolan run chooses it
  // The PEI heap one lookup may take, HOB headers included, before a warning:
  // the order of a pre-memory heap.
  std::uint64_t PoolBudget = 16 * 1024;
  std::vector<Allowance> Allow;  // findings that do not count toward the verdict
};

// Inspects Image, mapped at the top of 4 GiB. Throws the flash window's error
// for an image that cannot be mapped (size) or a flash base off 4 KiB.
Report InspectImage(std::span<const std::uint8_t> Image, const InspectOptions &Options = {},
                    const std::string &ImageName = "image");
// The same on a window already mapped (a file's, without a copy).
Report InspectImage(const host::FlashWindow &Window, const InspectOptions &Options = {},
                    const std::string &ImageName = "image");

nlohmann::ordered_json InspectJson(const Report &R);

// "PEIM", "driver", "pad", ... for a file's Type, as the listings name it.
const char *FileTypeName(std::uint8_t Type);
std::string InspectText(const Report &R);

}  // namespace portolan::inspect
