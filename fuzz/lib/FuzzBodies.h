// SPDX-License-Identifier: Apache-2.0
// The bodies of the fuzz targets: each decodes one input into a run of the real
// module code under the emulated Foundation and a guard-paged flash window,
// checks the properties that must hold for every input, and traps when one
// breaks. The libFuzzer targets (fuzz/) call them; so does the regression test,
// which replays fuzz/regressions/ in the normal build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/lib/FuzzSupport.h"
#include "fuzz/lib/Mutation.h"

namespace portolan::fuzz {

// ---------------------------------------------------------------------------
// Whole entry over an arbitrary window, then PPI queries as another module
// makes them.
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t kEntryWindowSizes[] = {0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x800000};

enum class BootFvChoice : std::uint8_t {
  HighestVolume,  // the highest "_FVH" at a 64 KiB boundary, else the window's top 64 KiB
  BelowTop,       // window top - (Value % 256 + 1) x 64 KiB
  Raw,            // Value as it stands, in or out of the window
  Fails,          // FfsFindNextVolume returns an error and writes nothing
};

enum class FaultService : std::uint8_t { CreateHob, AllocatePool, InstallPpi, SetBootMode };
inline constexpr EFI_STATUS kFaultStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_ABORTED};

struct PlannedFault {
  FaultService Which = FaultService::CreateHob;
  std::uint8_t Nth = 1;          // 1-based
  std::uint8_t StatusIndex = 0;  // into kFaultStatuses
};

struct GetQuery {
  std::u16string Name;
  std::uint16_t DataSize = 0;
  bool NullName = false;
  bool NullData = false;
  bool NullDataSize = false;
};

struct EntryQuery {
  bool IsGet = false;
  std::uint8_t AreaType = 0;  // area queries
  GetQuery Get;               // get queries
};

// Where the harness puts a table of the input's own: a placed table is found
// by the stage the input names, so the raw scan runs through the window only
// when the input asks for it.
enum class TablePlace : std::uint8_t {
  Segments,     // none placed: the segments alone hold whatever table there is
  FixedVolume,  // a flash-map volume at FIXED_FLASH_MAP_VOLUME (the window is then 8 MiB)
  BelowBoot,    // a flash-map volume PlaceValue % n + 1 steps below the boot volume; none fitting, Raw
  Raw,          // the table alone, PlaceValue % 64 scan steps below the boot volume (as far as the window goes)
};

struct EntryInput {
  std::uint8_t WindowIndex = 5;  // into kEntryWindowSizes
  bool ZeroFill = false;         // the window's unwritten bytes are 0x00 instead of 0xFF
  BootFvChoice BootFv = BootFvChoice::HighestVolume;
  std::uint32_t BootFvValue = 0;
  bool RoundHobLengths = false;
  bool SmallHeap = false;  // 16 KiB: pool and HOBs run out
  bool RecoveryAlready = false;
  std::uint8_t HobFill = 0xA5;
  std::vector<PlannedFault> Faults;
  std::vector<EntryQuery> Queries;
  TablePlace Place = TablePlace::Segments;
  std::uint32_t PlaceValue = 0;
  Bytes Table;  // a placed table's bytes after "_FLASH_MAP" (NumEntries, entries)
};

// Input: the parameters above (at most 3 faults and 7 queries; the encoder
// refuses more; a placed table's bytes only when it is placed), then the
// window's bytes as segments (EncodeSegments). The image is cut or padded to
// the window size; a placed table is written over it.
Bytes EncodeEntryInput(const EntryInput &Params, std::span<const std::uint8_t> Image);
// The parameters alone (and a placed table), which the segments follow.
void EncodeEntryParams(const EntryInput &Params, InputWriter &Out);
EntryInput DecodeEntryInput(InputReader &In);
// The same into Into, whatever it held (a body keeps one from input to input).
void DecodeEntryInput(InputReader &In, EntryInput &Into);
std::uint32_t EntryWindowSize(const EntryInput &Params);
void RunEntry(std::span<const std::uint8_t> Input);

// ---------------------------------------------------------------------------
// FindFlashMapInFv and VerifyFvFileHeaders over one arbitrary volume.
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t kVolumeWindowSizes[] = {0x10000, 0x20000, 0x40000};

enum class VolumePlace : std::uint8_t {
  WindowBase,  // the volume starts at the window's base
  AgainstTop,  // its bytes end at 4 GiB, so an overrun meets the guard page
  Offset,      // Value % window size from the base
};

enum class VolumeLengthChoice : std::uint8_t {
  FvLength,    // the header's own FvLength, as the search passes it
  Raw,         // RawLength as it stands
  InputBytes,  // the number of volume bytes in the input
  ToTop,       // from the volume to 4 GiB
};

struct VolumeInput {
  std::uint8_t WindowIndex = 0;  // into kVolumeWindowSizes
  bool ZeroFill = false;
  VolumePlace Place = VolumePlace::AgainstTop;
  std::uint32_t PlaceValue = 0;
  VolumeLengthChoice Length = VolumeLengthChoice::FvLength;
  std::uint64_t RawLength = 0;
};

// Input: the parameters above, then the volume's bytes.
Bytes EncodeVolumeInput(const VolumeInput &Params, std::span<const std::uint8_t> Volume);
void DecodeVolumeInput(InputReader &In, VolumeInput &Into);
void RunFvWalk(std::span<const std::uint8_t> Input);

// ---------------------------------------------------------------------------
// Open, find, read and close over an arbitrary configuration store; and the
// configuration PPI over two of them.
// ---------------------------------------------------------------------------
enum class StoreSizeChoice : std::uint8_t {
  InputBytes,  // the number of store bytes in the input
  Raw,         // RawSize as it stands
  ToTop,       // from the store to 4 GiB
  Zero,        // 0: refused
};

enum class NameChoice : std::uint8_t {
  Literal,    // Name as given
  FromStore,  // the (Value % count)-th name record's text, as far as it is readable
  Null,
};

enum class GuidChoice : std::uint8_t { Vendor, FromStore, Other, Null };

struct StoreLookup {
  NameChoice Name = NameChoice::Literal;
  std::u16string Literal;
  std::uint8_t Pick = 0;
  GuidChoice Guid = GuidChoice::Vendor;
  std::uint16_t DataSize = 0;
  bool NullData = false;
  bool NullDataSize = false;
};

struct StoreInput {
  bool AgainstTop = true;  // the store's bytes end at 4 GiB; else at the window's base
  bool ZeroFill = false;
  StoreSizeChoice Size = StoreSizeChoice::InputBytes;
  std::uint32_t RawSize = 0;
  bool BaseZero = false;
  // Through the configuration PPI: the first PrimaryBytes bytes (modulo the
  // store's length + 1) are the primary store, the rest the fallback store.
  bool ThroughPpi = false;
  std::uint16_t PrimaryBytes = 0;
  std::vector<std::uint8_t> PoolFaults;  // AllocatePool calls (1-based) that fail
  std::vector<StoreLookup> Lookups;
};

// Input: the parameters above, then the store's bytes.
Bytes EncodeStoreInput(const StoreInput &Params, std::span<const std::uint8_t> Store);
void DecodeStoreInput(InputReader &In, StoreInput &Into);
void RunConfigStore(std::span<const std::uint8_t> Input);

// ---------------------------------------------------------------------------
// Publication on its own: a table anywhere in the window turned into HOBs,
// the main-volume check after it, and FindAreaEntries over the result.
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t kPublishWindowSizes[] = {0x10000, 0x40000, 0x100000};

// The services a publication input can plan faults on, by their number in the input.
inline constexpr FaultService kPublishFaultServices[] = {FaultService::CreateHob, FaultService::SetBootMode,
                                                         FaultService::InstallPpi};

struct PublishFault {
  FaultService Which = FaultService::CreateHob;  // one of kPublishFaultServices
  std::uint8_t Nth = 1;                          // 1-based
  std::uint8_t StatusIndex = 0;                  // into kFaultStatuses; past them, success without doing anything
};

struct PublishInput {
  std::uint8_t WindowIndex = 0;  // into kPublishWindowSizes
  bool ZeroFill = false;
  bool RoundHobLengths = false;
  bool SmallHeap = false;   // 16 KiB: HOBs run out
  bool AgainstTop = false;  // the table's bytes end at 4 GiB; else it starts at TableOffset
  bool RecoveryAlready = false;
  std::uint8_t HobFill = 0xA5;
  std::uint32_t TableOffset = 0;  // modulo the window size
  std::vector<PublishFault> Faults;
  std::vector<std::uint8_t> AreaQueries;
  Bytes Table;  // as it lies in flash, signature included
};

// Input: the parameters above (at most 3 faults and 7 queries), the table's
// bytes, then the window's bytes as segments; the table is written over them.
Bytes EncodePublishInput(const PublishInput &Params, std::span<const std::uint8_t> Image);
// The parameters and the table, which the segments follow.
void EncodePublishParams(const PublishInput &Params, InputWriter &Out);
void DecodePublishInput(InputReader &In, PublishInput &Into);
void RunPublish(std::span<const std::uint8_t> Input);

// ---------------------------------------------------------------------------
// The image editor: insert, replace and extract over images built like OVMF's
// (fuzz/edit/EditFuzz.cpp), then damaged.
// ---------------------------------------------------------------------------
inline constexpr std::size_t kEditMaxFiles = 4;  // per level
inline constexpr std::size_t kEditMaxPatches = 4;
inline constexpr std::size_t kEditMaxData = 0x400;  // bytes of one file's data

struct EditFile {
  std::uint8_t Kind = 0;        // % 5: freeform with a raw section, raw, PEIM (depex, raw), PEIM (PE32 section), pad
  std::uint8_t Name = 0;        // the last byte of its name; the level is the one before
  std::uint8_t Attributes = 0;  // FFS_ATTRIB_CHECKSUM and the first data alignment bits are kept
  Bytes Data;                   // at most 1 KiB
};

struct EditLevel {  // a volume: level 0 in flash, 1 and 2 nested
  bool ZeroPolarity = false;
  bool ExtHeader = true;         // level 0 only; nested volumes are named
  bool Compressed = true;        // its FV image file holds the next level in an LZMA section, else plainly
  bool Sibling = false;          // the LZMA section holds an empty volume after the next level, as OVMF's holds two
  std::uint8_t Units = 0;        // its length: (Units % 8 + 2) x 4 KiB at level 0, (Units % 4 + 1) x 4 KiB below
  std::uint8_t ImageFileAt = 0;  // where among its files the FV image file goes
  std::vector<EditFile> Files;   // at most 4
};

struct EditPatch {
  std::uint8_t Level = 0;    // % 3: patched before it is compressed into the level above
  std::uint16_t Offset = 0;  // modulo the level's length
  std::uint8_t Value = 0;
};

struct EditInput {
  std::uint8_t Depth = 2;  // nested levels below level 0 (% 3)
  bool Apriori = false;    // level 1 starts with an apriori file listing its PEIMs
  bool InsertApriori = false;
  bool GiveRunBase = false;    // also for a volume in flash
  bool ReplaceWithin = false;  // replace names the volume
  bool NewTakesLevel = false;  // the new file's name is one the target's level may hold already
  std::uint8_t Target = 0;     // the volume the commands take, among those found
  std::uint8_t Replaced = 0;   // the file replace takes, among the target's
  std::uint32_t RunBase = 0x820000;
  EditLevel Levels[3];
  std::vector<EditPatch> Patches;  // at most 4
  EditFile New;                    // inserted, and (named as the replaced file) the replacement
};

// Input: the parameters above, then the new file's and each level's files'
// bytes. Every byte string decodes to some input.
Bytes EncodeEditInput(const EditInput &Params);
EditInput DecodeEditInput(InputReader &In);
void RunEdit(std::span<const std::uint8_t> Input);

// ---------------------------------------------------------------------------
// The structure-aware mutators (fuzz/<target>/*Mutator.cpp), in libFuzzer's
// form: the input at Data mutated in place to at most MaxSize bytes, its new
// size returned; and crossovers of two inputs into Out.
// ---------------------------------------------------------------------------
std::size_t MutateEntryInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B);
std::size_t MutateVolumeInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B);
std::size_t MutateStoreInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B);
std::size_t MutatePublishInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B);
std::size_t CrossEntryInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                             std::size_t MaxOut, unsigned Seed);
std::size_t CrossVolumeInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                              std::size_t MaxOut, unsigned Seed);
std::size_t CrossStoreInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                             std::size_t MaxOut, unsigned Seed);
std::size_t CrossPublishInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                               std::size_t MaxOut, unsigned Seed);
std::size_t MutateEditInput(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, unsigned Seed, ByteMutator B);
std::size_t CrossEditInputs(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B, std::uint8_t *Out,
                            std::size_t MaxOut, unsigned Seed);

// ---------------------------------------------------------------------------
struct FuzzTarget {
  const char *Name;  // also the directory under fuzz/regressions/
  void (*Run)(std::span<const std::uint8_t>);
  std::size_t (*Mutate)(std::uint8_t *, std::size_t, std::size_t, unsigned, ByteMutator);
  std::size_t (*Cross)(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint8_t *, std::size_t,
                       unsigned);
  std::size_t MaxLen;  // the longest input its runs take (-max_len)
};
std::span<const FuzzTarget> FuzzTargets();

}  // namespace portolan::fuzz
