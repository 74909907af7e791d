// SPDX-License-Identifier: Apache-2.0
// FMAP, the flash layout structure of coreboot and ChromeOS, which their
// flashing and update tools (dump_fmap, flashrom --fmap, fwupd) read: a
// header ("__FMAP__", version 1.1, where the flash is mapped, how large it is,
// a name), then one record per area (offset from the flash's start, size,
// name, flags). Names are NUL-terminated in 32 bytes. Everything is little
// endian and packed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/ImageBuilder.h"

namespace portolan::image {

inline constexpr char kFmapSignature[8] = {'_', '_', 'F', 'M', 'A', 'P', '_', '_'};
inline constexpr std::uint8_t kFmapVersionMajor = 1;
inline constexpr std::uint8_t kFmapVersionMinor = 1;
inline constexpr std::size_t kFmapNameSize = 32;  // the terminating NUL included
inline constexpr std::size_t kFmapMaxAreas = 0xFFFF;

#pragma pack(push, 1)
struct FmapHeaderRecord {
  char Signature[8];
  std::uint8_t VersionMajor;
  std::uint8_t VersionMinor;
  std::uint64_t Base;  // where the flash is mapped
  std::uint32_t Size;  // of the flash
  char Name[kFmapNameSize];
  std::uint16_t NumAreas;
  // FmapAreaRecord[NumAreas] follows.
};

struct FmapAreaRecord {
  std::uint32_t Offset;  // from the flash's start
  std::uint32_t Size;
  char Name[kFmapNameSize];
  std::uint16_t Flags;
};
#pragma pack(pop)

static_assert(sizeof(FmapHeaderRecord) == 56, "FMAP header");
static_assert(offsetof(FmapHeaderRecord, VersionMajor) == 8 && offsetof(FmapHeaderRecord, VersionMinor) == 9 &&
                  offsetof(FmapHeaderRecord, Base) == 10 && offsetof(FmapHeaderRecord, Size) == 18 &&
                  offsetof(FmapHeaderRecord, Name) == 22 && offsetof(FmapHeaderRecord, NumAreas) == 54,
              "FMAP header layout");
static_assert(sizeof(FmapAreaRecord) == 42, "FMAP area");
static_assert(offsetof(FmapAreaRecord, Size) == 4 && offsetof(FmapAreaRecord, Name) == 8 &&
                  offsetof(FmapAreaRecord, Flags) == 40,
              "FMAP area layout");
// The records are copied in and out as they lie, so the host's order must be the format's.
static_assert(std::endian::native == std::endian::little, "FMAP fields are little endian");

struct FmapArea {
  std::uint32_t Offset = 0;
  std::uint32_t Size = 0;
  std::string Name;  // the bytes before the NUL, or all 32 when there is none
  std::uint16_t Flags = 0;
  bool NameTerminated = true;
};

struct Fmap {
  std::uint8_t VersionMajor = kFmapVersionMajor;
  std::uint8_t VersionMinor = kFmapVersionMinor;
  std::uint64_t Base = 0;
  std::uint32_t Size = 0;
  std::string Name;
  std::uint16_t NumAreas = 0;  // as the header says; Areas may hold fewer
  std::vector<FmapArea> Areas;
};

// The header and Map.Areas, version 1.1, NumAreas the area count. BuildError
// for a name that leaves no room for its NUL or holds one, or more than
// kFmapMaxAreas areas.
Bytes FmapBytes(const Fmap &Map);

// The FMAP whose header starts at At in Data, with its first MaxAreas areas.
// Fault is empty when the header is one: the signature, major version 1 and a
// minor version no newer than this reader's, a terminated name, and NumAreas
// records inside Data; otherwise Fault says which of these failed first and
// Map holds no areas. An area's own faults (its name unterminated) are the
// caller's to judge; nothing outside Data is read.
struct FmapRead {
  Fmap Map;
  std::string Fault;
};
FmapRead ReadFmap(std::span<const std::uint8_t> Data, std::size_t At, std::size_t MaxAreas);

// Name as one printable word: its printable ASCII as it is, any other byte
// (a space, a control or non-ASCII byte) as \xNN.
std::string FmapNameText(const std::string &Name);

// Where "__FMAP__" starts at a multiple of 4 in Data, from From on; nullopt
// when nowhere.
std::optional<std::size_t> FindFmapSignature(std::span<const std::uint8_t> Data, std::size_t From);

}  // namespace portolan::image
