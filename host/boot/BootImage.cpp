// SPDX-License-Identifier: Apache-2.0
#include "boot/BootImage.h"

#include <cstdlib>
#include <optional>

#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "formats/BootFormat.h"
#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "edit/VolumeFiles.h"
#include "guid/GuidText.h"
#include "query/QuerySyntax.h"
#include "text/HexText.h"
#include "text/NumberText.h"

namespace portolan::boot {

using text::HexText;

namespace {

using image::BuildError;
using image::Bytes;

constexpr std::uint64_t k4GiB = 0x100000000ULL;

// Offset of the boot volume in the image: the "_FVH" volume, at a 4 KiB step
// below the end, whose FvLength reaches exactly the end (as the stub finds it).
std::optional<std::uint64_t> BootVolume(std::span<const std::uint8_t> Image) {
  for (std::uint64_t Length = 0x1000; Length <= Image.size(); Length += 0x1000) {
    const std::uint64_t At = Image.size() - Length;
    const auto H = bytes::ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(Image, static_cast<std::size_t>(At));
    if (H && H->Signature == EFI_FVH_SIGNATURE && H->FvLength == Length) return At;
  }
  return std::nullopt;
}

// The boot volume's files up to where the stub's walk ends: it tests no
// checksum and stops at a header it cannot step over.
struct BootFiles {
  std::span<const std::uint8_t> Volume;
  edit::VolumeFiles Files;
};

BootFiles ReadBootFiles(std::span<const std::uint8_t> Image, std::uint64_t Volume, const std::string &Where) {
  const auto Whole = Image.subspan(static_cast<std::size_t>(Volume));
  return {Whole, edit::ReadVolumeFiles(Whole, Where, edit::Unsound::Stop)};
}

// The first valid file of Type (0: any) and, when given, named Name, as the stub's walk meets it.
const edit::FileEntry *FindFile(const BootFiles &B, std::uint8_t Type, const EFI_GUID *Name) {
  for (const edit::FileEntry &F : B.Files.Files) {
    if (F.Valid() && (Type == 0 || F.Type == Type) && (Name == nullptr || guid::SameGuid(F.Name, *Name))) return &F;
  }
  return nullptr;
}

// The query file's first raw section, as the stub reads it: offset in the
// image and size of its data.
std::optional<std::pair<std::uint64_t, std::uint32_t>> QuerySection(std::span<const std::uint8_t> Image,
                                                                    std::uint64_t Volume, const std::string &What) {
  const BootFiles B = ReadBootFiles(Image, Volume, What);
  const edit::FileEntry *File = FindFile(B, 0, &gBootQueryFileGuid);
  if (!File) return std::nullopt;
  const auto FileBytes = B.Volume.subspan(File->Offset, File->Size);
  for (const edit::SectionEntry &S : edit::ReadSections(FileBytes, File->HeaderSize, What, edit::Unsound::Stop)) {
    if (S.Type == EFI_SECTION_RAW)
      return std::make_pair(Volume + File->Offset + S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
  }
  throw BuildError(What + ": the query file at offset " + HexText(Volume + File->Offset) + " has no raw section");
}

}  // namespace

const EFI_GUID kBootQueryFileName = gBootQueryFileGuid;

std::vector<std::filesystem::path> FirmwareSearchDirs() {
  std::vector<std::filesystem::path> Dirs;
  if (const char *Env = std::getenv("PORTOLAN_FIRMWARE_DIR")) {
    std::string List = Env;
    std::size_t From = 0;
    // Empty entries are dropped, so "a::b" gives a and b. After the last entry From becomes size +
    // 1, which ends the loop.
    while (From <= List.size()) {
      std::size_t Colon = List.find(':', From);
      if (Colon == std::string::npos) Colon = List.size();
      if (Colon > From) Dirs.emplace_back(List.substr(From, Colon - From));
      From = Colon + 1;
    }
  }
  std::error_code Ec;
  // If the link cannot be read, the folders derived from the program's place are left out and
  // those from the environment still returned. None is tested for existence.
  const std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Ec);
  if (!Ec) {
    Dirs.push_back(Self.parent_path() / "firmware");
    Dirs.push_back(Self.parent_path().parent_path() / "share" / "portolan" / "firmware");  // installed
  }
  return Dirs;
}

image::FfsFile BootStubFile(const Bytes &Stub, const std::string &What) {
  if (Stub.size() != BOOT_STUB_SIZE) {
    throw BuildError(What + ": " + std::to_string(Stub.size()) + " bytes, but the boot stub is linked for exactly " +
                     std::to_string(BOOT_STUB_SIZE) + " (" + HexText(BOOT_STUB_BASE) + " up to 4 GiB)");
  }
  image::FfsFile F;
  F.Name = gEfiFfsVolumeTopFileGuid;
  F.Type = EFI_FV_FILETYPE_RAW;
  F.Body = Stub;
  return F;
}

void PlaceBootStub(image::Volume &V, std::size_t FileIndex) {
  const std::string What = "boot stub file " + std::to_string(FileIndex);
  if (FileIndex >= V.Files.size() || !V.Files[FileIndex].Body) throw BuildError(What + ": no such raw file");
  if (V.Base + V.Length != k4GiB) {
    throw BuildError(What + ": the volume at " + HexText(V.Base) + " ends at " + HexText(V.Base + V.Length) +
                     ", but the boot stub must end at 4 GiB (its last 16 bytes are the reset vector)");
  }
  const std::uint64_t FileSize = sizeof(EFI_FFS_FILE_HEADER) + V.Files[FileIndex].Body->size();
  if (FileSize > V.Length) throw BuildError(What + ": larger than the volume");
  V.Files[FileIndex].Offset = static_cast<std::uint32_t>(V.Length - FileSize);
  // Free space ends where the files end: the gap before the stub is a pad file.
  V.Files[FileIndex].PadBefore = true;
}

run::Query ParseBootQuery(const std::string &Text) {
  if (Text.rfind("area:", 0) == 0) {
    const std::string Number = Text.substr(5);
    const text::ParsedNumber Value = text::ParseUnsigned(Number, false);
    if (Value.Why != text::ParsedNumber::None || Value.Value > 0xFF) {
      throw run::RunError("query \"" + Text + "\": area type \"" + Number + "\" is not a number from 0 to 255");
    }
    return run::AreaQuery{static_cast<std::uint8_t>(Value.Value)};
  }
  if (Text.rfind("get:", 0) == 0) {
    run::GetQuery Q;
    try {
      Q = query::ParseGetQuery(Text.substr(4));
    } catch (const run::RunError &E) {
      // Say it in the query's own words rather than the command line's.
      std::string Why = E.what();
      const std::string Prefix = "--get \"" + Text.substr(4) + "\": ";
      if (Why.rfind(Prefix, 0) == 0) Why = Why.substr(Prefix.size());
      throw run::RunError("query \"" + Text + "\": " + Why);
    }
    if (Q.Name.size() > BOOT_QUERY_MAX_NAME) {
      throw run::RunError("query \"" + Text + "\": name longer than " + std::to_string(BOOT_QUERY_MAX_NAME) +
                          " characters");
    }
    return Q;
  }
  throw run::RunError("query \"" + Text + "\": expected \"area:TYPE\" or \"get:NAME[:SIZE[:null]]\"");
}

std::vector<std::string> RunArguments(const run::Query &Query) {
  if (const auto *Area = std::get_if<run::AreaQuery>(&Query)) {
    return {"--area", std::to_string(Area->AreaType) + (Area->NullNumEntries ? ":null"
                                                        : Area->NullEntries  ? ":null-entries"
                                                                             : "")};
  }
  const auto &Get = std::get<run::GetQuery>(Query);
  std::string Text(Get.Name.begin(), Get.Name.end());  // printable ASCII, as ParseGetQuery allows
  // DataNull has no text form without a size, so it is dropped then, just as BootQueryBytes drops
  // its flag.
  if (Get.Size) {
    Text += ":" + std::to_string(*Get.Size);
    if (Get.DataNull) Text += ":null";
  }
  return {"--get", Text};
}

// Writes an 8-byte header, then for each query an 8-byte record followed by its name in 16-bit
// units, with no terminator or padding. A single "get:Ab:4" takes 8 + 8 + 4 = 20 bytes.
Bytes BootQueryBytes(const std::vector<run::Query> &Queries) {
  if (Queries.size() > 0xFFFF) throw BuildError("query file: more than 65535 queries");
  Bytes B;
  bytes::AppendLe32(B, BOOT_QUERY_SIGNATURE);
  bytes::AppendLe16(B, static_cast<std::uint16_t>(Queries.size()));
  bytes::AppendLe16(B, 0);
  for (const run::Query &Q : Queries) {
    if (const auto *Area = std::get_if<run::AreaQuery>(&Q)) {
      // The stub has no form for a null out-pointer: under QEMU address 0 is RAM, and would be written.
      if (Area->NullNumEntries || Area->NullEntries) {
        throw BuildError("query file: the boot stub makes no area query with a null out-pointer");
      }
      B.push_back(BOOT_QUERY_AREA);
      B.push_back(0);
      bytes::AppendLe16(B, 0);
      bytes::AppendLe32(B, Area->AreaType);
      continue;
    }
    const auto &Get = std::get<run::GetQuery>(Q);
    if (Get.Name.size() > BOOT_QUERY_MAX_NAME) {
      throw BuildError("query file: a name longer than " + std::to_string(BOOT_QUERY_MAX_NAME) + " characters");
    }
    B.push_back(BOOT_QUERY_GET);
    // The flag tells a given size of 0 from no size at all, since both store 0 in the value field.
    B.push_back(static_cast<std::uint8_t>((Get.Size ? BOOT_QUERY_SIZE_GIVEN : 0) |
                                          (Get.Size && Get.DataNull ? BOOT_QUERY_DATA_NULL : 0)));
    bytes::AppendLe16(B, static_cast<std::uint16_t>(Get.Name.size()));
    bytes::AppendLe32(B, Get.Size.value_or(0));
    for (char16_t C : Get.Name) bytes::AppendLe16(B, C);
  }
  return B;
}

image::FfsFile BootQueryFile(const std::vector<run::Query> &Queries) {
  image::FfsFile F;
  F.Name = gBootQueryFileGuid;
  F.Type = EFI_FV_FILETYPE_FREEFORM;
  F.Sections.push_back(image::Section{EFI_SECTION_RAW, BootQueryBytes(Queries), false});
  return F;
}

std::string WhatBootLacks(std::span<const std::uint8_t> Image) try {
  if (Image.size() % 0x1000 != 0)
    return "its size of " + std::to_string(Image.size()) + " bytes is no multiple of 4 KiB";
  const auto Volume = BootVolume(Image);
  if (!Volume) return "no firmware volume ends at its end (4 GiB), where the boot stub's volume must";
  const std::string Where = "the boot volume at " + HexText(k4GiB - Image.size() + *Volume);
  const BootFiles B = ReadBootFiles(Image, *Volume, Where);
  const edit::FileEntry *Stub = FindFile(B, EFI_FV_FILETYPE_RAW, &gEfiFfsVolumeTopFileGuid);
  if (!Stub || *Volume + Stub->Offset + Stub->Size != Image.size() || Stub->Size - Stub->HeaderSize != BOOT_STUB_SIZE) {
    return Where + " has no boot stub as its top file (a raw file named " + guid::FormatGuid(gEfiFfsVolumeTopFileGuid) +
           " of " + std::to_string(BOOT_STUB_SIZE) +
           " bytes ending at 4 GiB, as examples/sample-boot-layout.json places it)";
  }
  if (!FindFile(B, EFI_FV_FILETYPE_PEIM, nullptr)) return "no PEIM file in " + Where;
  return {};
} catch (const edit::EditError &E) {
  return E.what();
}

std::vector<run::Query> ReadBootQueries(std::span<const std::uint8_t> Image, const std::string &What) try {
  const auto Volume = BootVolume(Image);
  if (!Volume) return {};
  const auto Section = QuerySection(Image, *Volume, What);
  if (!Section) return {};
  const auto [At, Size] = *Section;
  const auto Data = Image.subspan(static_cast<std::size_t>(At), Size);
  const std::string Where = What + ": query file data at offset " + HexText(At);
  const auto Header = bytes::ReadRecord<BOOT_QUERY_HEADER>(Data, 0);
  if (!Header || Header->Signature != BOOT_QUERY_SIGNATURE) throw BuildError(Where + ": no \"PQRY\" header");
  std::size_t Offset = sizeof(BOOT_QUERY_HEADER);
  std::vector<run::Query> Queries;
  for (std::uint64_t I = 0; I < Header->Count; ++I) {
    const auto Record = bytes::ReadRecord<BOOT_QUERY_RECORD>(Data, Offset);
    if (!Record) throw BuildError(Where + ": query " + std::to_string(I) + " runs past the data");
    Offset += sizeof(BOOT_QUERY_RECORD);
    if (Record->NameLength > BOOT_QUERY_MAX_NAME || !bytes::Fits(Data.size(), Offset, 2 * Record->NameLength)) {
      throw BuildError(Where + ": query " + std::to_string(I) + " has a name too long or past the data");
    }
    if (Record->Kind == BOOT_QUERY_AREA) {
      run::AreaQuery Area;
      Area.AreaType = static_cast<std::uint8_t>(Record->Value);
      Queries.emplace_back(Area);
    } else if (Record->Kind == BOOT_QUERY_GET) {
      run::GetQuery Q;
      for (std::size_t C = 0; C < Record->NameLength; ++C) {
        Q.Name.push_back(static_cast<char16_t>(bytes::ReadLe16(Data, Offset + 2 * C)));
      }
      if (Record->Flags & BOOT_QUERY_SIZE_GIVEN) {
        Q.Size = Record->Value;
        Q.DataNull = (Record->Flags & BOOT_QUERY_DATA_NULL) != 0;
      }
      Queries.push_back(std::move(Q));
    } else {
      throw BuildError(Where + ": query " + std::to_string(I) + " has unknown kind " + std::to_string(Record->Kind));
    }
    Offset += 2 * Record->NameLength;
  }
  return Queries;
} catch (const edit::EditError &E) {
  throw BuildError(E.what());
}

}  // namespace portolan::boot
