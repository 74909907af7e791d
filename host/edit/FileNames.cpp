// SPDX-License-Identifier: Apache-2.0
#include "edit/FileNames.h"

#include "PiFirmwareVolume.h"
#include "bytes/LittleEndian.h"
#include "edit/FfsLayouts.h"
#include "edit/VolumeFiles.h"
#include "guid/GuidText.h"

namespace portolan::edit {
namespace {

// GUID-defined sections inside GUID-defined sections: a few levels are real
// (an authentication section around a CRC32 one), more are hostile.
constexpr unsigned kMaxSectionDepth = 4;

// The data of the first section of Type in the list [Start, End) of Bytes,
// descending into GUID-defined sections that need no processing when Deep.
std::optional<std::span<const std::uint8_t>> FindSection(std::span<const std::uint8_t> Bytes, std::size_t Start,
                                                         std::size_t End, std::uint8_t Type, bool Deep,
                                                         unsigned Depth) {
  for (std::size_t At = Start; At + sizeof(EFI_COMMON_SECTION_HEADER) <= End;) {
    std::uint64_t Size = bytes::ReadLe(Bytes, At, 3);
    const std::uint8_t SectionType = Bytes[At + 3];
    std::size_t Header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Size == SECTION_SIZE_EXTENDED) {
      if (At + sizeof(EFI_COMMON_SECTION_HEADER2) > End) return std::nullopt;
      Size = bytes::ReadLe(Bytes, At + 4, 4);
      Header = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (Size < Header || Size > End - At) return std::nullopt;  // not a list of sections after all
    if (SectionType == Type) return Bytes.subspan(At + Header, static_cast<std::size_t>(Size) - Header);
    if (Deep && SectionType == EFI_SECTION_GUID_DEFINED && Depth < kMaxSectionDepth &&
        Size >= Header + sizeof(GUID_DEFINED_SECTION_FIELDS)) {
      const std::uint64_t DataOffset = bytes::ReadLe(Bytes, At + Header + 16, 2);
      const std::uint64_t Attributes = bytes::ReadLe(Bytes, At + Header + 18, 2);
      if ((Attributes & kGuidedProcessingRequired) == 0 && DataOffset >= Header + sizeof(GUID_DEFINED_SECTION_FIELDS) &&
          DataOffset <= Size) {
        // The data lies in place; its sections are counted from its start.
        const auto Inner =
            Bytes.subspan(At + static_cast<std::size_t>(DataOffset), static_cast<std::size_t>(Size - DataOffset));
        if (auto Data = FindSection(Inner, 0, Inner.size(), Type, Deep, Depth + 1)) return Data;
      }
    }
    At = (At + static_cast<std::size_t>(Size) + 3) & ~std::size_t{3};
  }
  return std::nullopt;
}

// The sections of a whole file, when its type has any.
std::optional<std::span<const std::uint8_t>> FileSection(std::span<const std::uint8_t> File, std::uint32_t HeaderSize,
                                                         std::uint8_t Type, bool Deep) {
  if (File.size() < HeaderSize || HeaderSize < sizeof(EFI_FFS_FILE_HEADER)) return std::nullopt;
  const std::uint8_t FileType = File[18];
  if (FileType == EFI_FV_FILETYPE_RAW || FileType == EFI_FV_FILETYPE_FFS_PAD) return std::nullopt;
  return FindSection(File, HeaderSize, File.size(), Type, Deep, 0);
}

void AppendUtf8(std::string &Out, char32_t C) {
  if (C < 0x80) {
    Out.push_back(static_cast<char>(C));
  } else if (C < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | C >> 6));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else if (C < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | C >> 12));
    Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | C >> 18));
    Out.push_back(static_cast<char>(0x80 | (C >> 12 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C >> 6 & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
  }
}

}  // namespace

std::optional<std::string> FileUiName(std::span<const std::uint8_t> File, std::uint32_t HeaderSize) {
  const auto Data = FileSection(File, HeaderSize, EFI_SECTION_USER_INTERFACE, true);
  if (!Data) return std::nullopt;
  std::string Name;
  std::size_t Characters = 0;
  for (std::size_t At = 0; At + 2 <= Data->size(); At += 2) {
    char32_t C = bytes::ReadLe16(*Data, At);
    if (C == 0) break;
    if (Characters++ == kMaxUiNameLength) {
      Name += "...";
      break;
    }
    if (C >= 0xD800 && C < 0xDC00 && At + 4 <= Data->size()) {
      const char32_t Low = bytes::ReadLe16(*Data, At + 2);
      if (Low >= 0xDC00 && Low < 0xE000) {
        C = 0x10000 + ((C - 0xD800) << 10) + (Low - 0xDC00);
        At += 2;
      }
    }
    const bool Unpaired = C >= 0xD800 && C < 0xE000;
    AppendUtf8(Name, C < 0x20 || C == 0x7F || Unpaired ? U'?' : C);
  }
  return Name;
}

bool IsAprioriFile(const EFI_GUID &Name) {
  return guid::SameGuid(Name, gPeiAprioriFileGuid) || guid::SameGuid(Name, gDxeAprioriFileGuid);
}

std::optional<std::vector<EFI_GUID>> AprioriList(std::span<const std::uint8_t> File, std::uint32_t HeaderSize,
                                                 const EFI_GUID &Name) {
  if (!IsAprioriFile(Name)) return std::nullopt;
  // A core reads the list from the file's own raw section, not from one nested deeper.
  const auto Data = FileSection(File, HeaderSize, EFI_SECTION_RAW, false);
  if (!Data || Data->size() % sizeof(EFI_GUID) != 0) return std::nullopt;
  std::vector<EFI_GUID> Names;
  for (std::size_t At = 0; At < Data->size(); At += sizeof(EFI_GUID)) Names.push_back(ReadGuid(*Data, At));
  return Names;
}

}  // namespace portolan::edit
