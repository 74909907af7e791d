// SPDX-License-Identifier: Apache-2.0
// The structures the module reads, as byte strings a mutator can take apart
// and put together again: firmware volumes with their files and sections,
// flash map tables with their entries, configuration stores with their
// records. Each mutation changes one of them at its own level (a file's state,
// an entry's base, a record's kind, a file inserted or a record removed) and
// then, most of the time, makes the checksums sound again, so that the module
// reads past the checks and into what lies behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/lib/Mutation.h"

namespace portolan::fuzz {

// Values a mutation draws on: places worth pointing at and names worth
// looking up, gathered from the input being mutated.
struct Hints {
  std::uint32_t WindowBase = 0;
  std::uint32_t WindowSize = 0;
  bool Polarity = true;                                        // erased bytes are 0xFF
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Areas;  // volumes and stores: base, length
  std::vector<std::u16string> Names;                           // store names and query names

  std::uint32_t Address(Mutation &M) const;  // an area's base, the window's base or top, or any
  std::uint32_t Length(Mutation &M, std::uint32_t Base) const;
  std::u16string Name(Mutation &M) const;
};

// Fresh structures, sound as the module reads them.
Bytes NewSection(std::uint8_t Type, std::span<const std::uint8_t> Data, bool Extended);
Bytes NewFile(const EFI_GUID &Name, std::uint8_t Type, std::span<const std::uint8_t> Body, bool Polarity, bool Large);
Bytes NewVolume(std::span<const Bytes> Files, bool Polarity, std::uint64_t FvLength);
// A store of those records (a 20-byte header, the records, the end marker).
Bytes NewStore(std::span<const Bytes> Records);
Bytes NewGuidRecord(std::uint16_t Index, const EFI_GUID &Guid);
Bytes NewNameRecord(std::uint16_t Index, const std::u16string &Name);
Bytes NewValueRecord(std::uint16_t GuidIndex, std::uint16_t NameIndex, std::span<const std::uint8_t> Data);
// A table's bytes after "_FLASH_MAP": NumEntries, then the entries.
Bytes NewTableTail(std::span<const Bytes> Entries);
// "_FLASH_MAP" and the table's tail after it.
Bytes WithSignature(const Bytes &TableTail);
Bytes NewTableEntry(std::uint16_t Kind, std::uint8_t AreaType, const EFI_GUID &AreaGuid, std::uint32_t Base,
                    std::uint32_t Length);
// A table entry or a file of a kind the module treats apart (the main area,
// the store area; a flash-map file with a store and a table, a file holding
// "_FLASH_MAP", a pad file), or anything.
Bytes SomeEntry(Mutation &M, const Hints &H);
Bytes SomeFile(Mutation &M, const Hints &H, bool Polarity);
// A flash-map file's body as the sample lays it out: a raw section holding
// the fallback store, then one holding "_FLASH_MAP" and TableTail.
Bytes FlashMapFileBody(const Bytes &Store, const Bytes &TableTail);

// The checksums the module and the inspector test: a volume header's words, a
// file header's bytes (the 24 the walk sums), a file's data where its
// attributes ask for it, a store record's bytes.
void FixVolumeChecksum(Bytes &Volume);
void FixFileChecksums(Bytes &Volume, std::size_t File, bool Polarity);
void FixStoreChecksums(Bytes &Store);

// Where a volume's files lie in Volume (its bytes from the header on), as a
// lenient walk finds them: offset, header size, whole size (large files by
// their extended size). At most kMaxFiles.
struct FileSpan {
  std::size_t Offset;
  std::size_t HeaderSize;
  std::size_t Size;
};
inline constexpr std::size_t kMaxFiles = 64;
std::vector<FileSpan> VolumeFiles(std::span<const std::uint8_t> Volume);
// The bytes the walk may read: up to the end of the last file it finds, and a
// header's worth past it, within Volume.
std::size_t VolumeExtent(std::span<const std::uint8_t> Volume);

// Records of a store: offset and length, as the reader steps; at most kMaxRecords.
struct RecordSpan {
  std::size_t Offset;
  std::size_t Length;
};
inline constexpr std::size_t kMaxRecords = 256;
std::vector<RecordSpan> StoreRecords(std::span<const std::uint8_t> Store);
std::size_t StoreExtent(std::span<const std::uint8_t> Store);  // up to and with the end marker, within Store
// The texts of the store's live name records.
void StoreNames(std::span<const std::uint8_t> Store, std::vector<std::u16string> &Into);

// One mutation at the structure's level. Volume and Store may grow or shrink
// (to at most MaxSize); a table keeps its count at CountAt, its entries after it.
void MutateVolume(Bytes &Volume, std::size_t MaxSize, Mutation &M, const Hints &H);
void MutateTable(Bytes &Table, std::size_t CountAt, Mutation &M, const Hints &H);
void MutateStore(Bytes &Store, std::size_t MaxSize, Mutation &M, const Hints &H);

}  // namespace portolan::fuzz
