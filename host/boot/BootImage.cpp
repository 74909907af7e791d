#include "boot/BootImage.h"

#include <cstdlib>
#include <optional>

#include "Guid.h"
#include "formats/BootFormat.h"
#include "bytes/LittleEndian.h"
#include "guid/GuidText.h"
#include "text/HexText.h"
#include "text/NumberText.h"

namespace portolan::boot {

using text::HexText;

namespace {

using image::BuildError;
using image::Bytes;

constexpr std::uint64_t k4GiB = 0x100000000ULL;

// Bounded little-endian reads of an image: every offset is checked against its size.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> Image, const std::string &What) : B_(Image), What_(What) {}
  bool Has(std::uint64_t At, std::uint64_t Length) const { return At <= B_.size() && Length <= B_.size() - At; }
  std::uint64_t Le(std::uint64_t At, unsigned Width) const {
    if (!Has(At, Width)) {
      throw BuildError(What_ + ": read of " + std::to_string(Width) + " bytes at offset " + HexText(At) +
                       " runs past the image's end");
    }
    return bytes::ReadLe(B_, static_cast<std::size_t>(At), Width);
  }
  bool GuidAt(std::uint64_t At, const EFI_GUID &G) const {
    const auto *Want = reinterpret_cast<const std::uint8_t *>(&G);
    if (!Has(At, 16)) return false;
    for (unsigned I = 0; I < 16; ++I) {
      if (B_[At + I] != Want[I]) return false;
    }
    return true;
  }
  std::uint64_t Size() const { return B_.size(); }

 private:
  std::span<const std::uint8_t> B_;
  const std::string &What_;
};

// Offset of the boot volume in the image: the "_FVH" volume, at a 4 KiB step
// below the end, whose FvLength reaches exactly the end (as the stub finds it).
std::optional<std::uint64_t> BootVolume(const Reader &R) {
  for (std::uint64_t Length = 0x1000; Length <= R.Size(); Length += 0x1000) {
    const std::uint64_t At = R.Size() - Length;
    if (R.Le(At + 0x28, 4) == EFI_FVH_SIGNATURE && R.Le(At + 0x20, 8) == Length) return At;
  }
  return std::nullopt;
}

std::uint8_t HighestBit(std::uint8_t V) {
  for (std::uint8_t Bit = 0x80; Bit != 0; Bit >>= 1) {
    if (V & Bit) return Bit;
  }
  return 0;
}

// A file of the boot volume as the stub's walk meets it.
struct FileAt {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::uint32_t HeaderSize = 0;
  std::uint8_t Type = 0;
};

// The first valid file of Volume of Type (0: any) and, when given, named
// Name, walked as the stub walks: a broken header or a state it refuses ends
// the walk, a header-invalid file is stepped over by its header's size.
std::optional<FileAt> FindFile(const Reader &R, std::uint64_t Volume, std::uint8_t Type, const EFI_GUID *Name) {
  const std::uint64_t End = Volume + R.Le(Volume + 0x20, 8);
  const bool Polarity = (R.Le(Volume + 0x2C, 4) & EFI_FVB2_ERASE_POLARITY) != 0;
  const std::uint16_t ExtOffset = static_cast<std::uint16_t>(R.Le(Volume + 0x34, 2));
  std::uint64_t File = Volume + R.Le(Volume + 0x30, 2);
  if (ExtOffset != 0) File = (Volume + ExtOffset + R.Le(Volume + ExtOffset + 0x10, 4) + 7) & ~std::uint64_t{7};
  while (File + sizeof(EFI_FFS_FILE_HEADER) <= End) {
    bool Free = true;
    for (unsigned I = 0; I < sizeof(EFI_FFS_FILE_HEADER) && Free; ++I) {
      Free = R.Le(File + I, 1) == (Polarity ? 0xFF : 0x00);
    }
    if (Free) return std::nullopt;
    std::uint8_t State = static_cast<std::uint8_t>(R.Le(File + 23, 1));
    State = HighestBit(Polarity ? static_cast<std::uint8_t>(~State) : State);
    const bool Large = (R.Le(File + 19, 1) & FFS_ATTRIB_LARGE_FILE) != 0;
    const std::uint64_t Size = Large ? R.Le(File + 24, 4) : R.Le(File + 20, 3);
    if (State == EFI_FILE_HEADER_INVALID) {
      File += sizeof(EFI_FFS_FILE_HEADER);
      continue;
    }
    if (Size < sizeof(EFI_FFS_FILE_HEADER) || File + Size > End) return std::nullopt;
    const auto FileType = static_cast<std::uint8_t>(R.Le(File + 18, 1));
    if ((State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE) && (Type == 0 || FileType == Type) &&
        (Name == nullptr || R.GuidAt(File, *Name))) {
      return FileAt{File, Size, Large ? 28u : 24u, FileType};
    }
    if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE && State != EFI_FILE_DELETED) {
      return std::nullopt;
    }
    File += (Size + 7) & ~std::uint64_t{7};  // the occupied size, as the walk steps
  }
  return std::nullopt;
}

// The query file's first raw section: offset and size of its data.
std::optional<std::pair<std::uint64_t, std::uint32_t>> QuerySection(const Reader &R, std::uint64_t Volume,
                                                                    const std::string &What) {
  const auto File = FindFile(R, Volume, 0, &gBootQueryFileGuid);
  if (!File) return std::nullopt;
  std::uint64_t Section = File->Offset + File->HeaderSize;
  const std::uint64_t End = File->Offset + File->Size;
  while (Section + 4 <= End) {
    std::uint64_t SectionSize = R.Le(Section, 3);
    std::uint64_t Header = 4;
    if (SectionSize == SECTION_SIZE_EXTENDED) {
      SectionSize = R.Le(Section + 4, 4);
      Header = 8;
    }
    if (SectionSize < Header || Section + SectionSize > End) break;
    if (R.Le(Section + 3, 1) == EFI_SECTION_RAW) {
      return std::make_pair(Section + Header, static_cast<std::uint32_t>(SectionSize - Header));
    }
    Section = (Section + SectionSize + 3) & ~std::uint64_t{3};
  }
  throw BuildError(What + ": the query file at offset " + HexText(File->Offset) + " has no raw section");
}

}  // namespace

const EFI_GUID kBootQueryFileName = gBootQueryFileGuid;

std::vector<std::filesystem::path> FirmwareSearchDirs() {
  std::vector<std::filesystem::path> Dirs;
  if (const char *Env = std::getenv("PORTOLAN_FIRMWARE_DIR")) {
    std::string List = Env;
    std::size_t From = 0;
    while (From <= List.size()) {
      std::size_t Colon = List.find(':', From);
      if (Colon == std::string::npos) Colon = List.size();
      if (Colon > From) Dirs.emplace_back(List.substr(From, Colon - From));
      From = Colon + 1;
    }
  }
  std::error_code Ec;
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
      Q = run::ParseGetQuery(Text.substr(4));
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
  if (Get.Size) {
    Text += ":" + std::to_string(*Get.Size);
    if (Get.DataNull) Text += ":null";
  }
  return {"--get", Text};
}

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
  const std::string What = "image";
  const Reader R(Image, What);
  if (Image.size() % 0x1000 != 0)
    return "its size of " + std::to_string(Image.size()) + " bytes is no multiple of 4 KiB";
  const auto Volume = BootVolume(R);
  if (!Volume) return "no firmware volume ends at its end (4 GiB), where the boot stub's volume must";
  const std::string Where = "the boot volume at " + HexText(k4GiB - Image.size() + *Volume);
  const auto Stub = FindFile(R, *Volume, EFI_FV_FILETYPE_RAW, &gEfiFfsVolumeTopFileGuid);
  if (!Stub || Stub->Offset + Stub->Size != Image.size() || Stub->Size - Stub->HeaderSize != BOOT_STUB_SIZE) {
    return Where + " has no boot stub as its top file (a raw file named " + guid::FormatGuid(gEfiFfsVolumeTopFileGuid) +
           " of " + std::to_string(BOOT_STUB_SIZE) +
           " bytes ending at 4 GiB, as examples/sample-boot-layout.json places it)";
  }
  if (!FindFile(R, *Volume, EFI_FV_FILETYPE_PEIM, nullptr)) return "no PEIM file in " + Where;
  return {};
} catch (const BuildError &E) {
  return E.what();
}

std::vector<run::Query> ReadBootQueries(std::span<const std::uint8_t> Image, const std::string &What) {
  const Reader R(Image, What);
  const auto Volume = BootVolume(R);
  if (!Volume) return {};
  const auto Section = QuerySection(R, *Volume, What);
  if (!Section) return {};
  const auto [At, Size] = *Section;
  const std::string Where = What + ": query file data at offset " + HexText(At);
  if (Size < sizeof(BOOT_QUERY_HEADER) || R.Le(At, 4) != BOOT_QUERY_SIGNATURE) {
    throw BuildError(Where + ": no \"PQRY\" header");
  }
  const std::uint64_t Count = R.Le(At + 4, 2);
  std::uint64_t Offset = sizeof(BOOT_QUERY_HEADER);
  std::vector<run::Query> Queries;
  for (std::uint64_t I = 0; I < Count; ++I) {
    if (Offset + sizeof(BOOT_QUERY_RECORD) > Size) {
      throw BuildError(Where + ": query " + std::to_string(I) + " runs past the data");
    }
    const auto Kind = R.Le(At + Offset, 1);
    const auto Flags = R.Le(At + Offset + 1, 1);
    const auto NameLength = R.Le(At + Offset + 2, 2);
    const auto Value = static_cast<std::uint32_t>(R.Le(At + Offset + 4, 4));
    Offset += sizeof(BOOT_QUERY_RECORD);
    if (NameLength > BOOT_QUERY_MAX_NAME || Offset + 2 * NameLength > Size) {
      throw BuildError(Where + ": query " + std::to_string(I) + " has a name too long or past the data");
    }
    if (Kind == BOOT_QUERY_AREA) {
      run::AreaQuery Area;
      Area.AreaType = static_cast<std::uint8_t>(Value);
      Queries.emplace_back(Area);
    } else if (Kind == BOOT_QUERY_GET) {
      run::GetQuery Q;
      for (std::uint64_t C = 0; C < NameLength; ++C) {
        Q.Name.push_back(static_cast<char16_t>(R.Le(At + Offset + 2 * C, 2)));
      }
      if (Flags & BOOT_QUERY_SIZE_GIVEN) {
        Q.Size = Value;
        Q.DataNull = (Flags & BOOT_QUERY_DATA_NULL) != 0;
      }
      Queries.push_back(std::move(Q));
    } else {
      throw BuildError(Where + ": query " + std::to_string(I) + " has unknown kind " + std::to_string(Kind));
    }
    Offset += 2 * NameLength;
  }
  return Queries;
}

}  // namespace portolan::boot
