// SPDX-License-Identifier: Apache-2.0
#include "review/Review.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "ConfigStore.h"
#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "PiNames.h"
#include "edit/FileNames.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "foundation/Foundation.h"
#include "fv/FvWalk.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "image/ImageBuilder.h"
#include "review/AreaNames.h"
#include "review/ImageBytes.h"
#include "platform/FlashRead.h"
#include "run/Explain.h"
#include "run/Run.h"
#include "startup/Startup.h"
#include "text/HexText.h"

namespace portolan::inspect {
namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::uint32_t kEraseBlock = 0x1000;
constexpr std::size_t kFfsHeader = sizeof(EFI_FFS_FILE_HEADER);
// A volume header's fields before its block map: the least HeaderLength the walk can start after.
constexpr std::uint32_t kVolumeHeaderFields = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);

using text::HexText;

std::string Hex8(std::uint64_t V) { return HexText(V, 8); }

// The end shown is the last byte, not one past it: base 0xFFF00000 with length 0x1000 ends at
// 0xFFF00FFF. Length 0 has no last byte, and Base - 1 would name a byte outside the range, so it
// is written as empty.
std::string Range(std::uint64_t Base, std::uint64_t Length) {
  return Hex8(Base) + "-" + (Length == 0 ? std::string("(empty)") : Hex8(Base + Length - 1));
}

// File state bits are set from the lowest up as a file moves through its life, so the highest one
// set is the current state. In a volume that erases to ones, a raw 0xF8 is inverted to 0x07 by the
// caller, and this gives 0x04, data valid.
std::uint8_t HighestBit(std::uint8_t V) {
  for (int Bit = 7; Bit >= 0; --Bit) {
    if (V & (1u << Bit)) return static_cast<std::uint8_t>(1u << Bit);
  }
  // No bit set means that no state was ever written; the result is 0, which is none of the state
  // values.
  return 0;
}

// The sum of Bytes bytes at Address, modulo 256, or empty outside the image.
std::optional<std::uint8_t> Sum8(const ImageBytes &Img, std::uint64_t Address, std::uint64_t Length) {
  // A length of 0 at an address in the image gives a span with no bytes and so a sum of 0, not an
  // empty result.
  auto Span = Img.Span(Address, Length);
  if (!Span) return std::nullopt;
  std::uint8_t Sum = 0;
  for (std::uint8_t B : *Span) Sum = static_cast<std::uint8_t>(Sum + B);
  return Sum;
}

bool IsCodeSection(std::uint8_t Type) {
  return Type == EFI_SECTION_PE32 || Type == EFI_SECTION_PIC || Type == EFI_SECTION_TE ||
         Type == EFI_SECTION_COMPATIBILITY16;
}

const char *CodeSectionName(std::uint8_t Type) {
  switch (Type) {
    case EFI_SECTION_PE32:
      return "PE32 image";
    case EFI_SECTION_PIC:
      return "PIC image";
    case EFI_SECTION_TE:
      return "TE image";
    default:
      return "16-bit code";
  }
}

// The code in the file at [Address, Address + Size), inside the image: its
// code sections, or all of its body for the volume top file.
void AddCode(const ImageBytes &Img, const FileInfo &F, std::uint64_t Size, std::vector<CodeRange> &Code) {
  const std::uint64_t Address = F.Address;
  const std::uint64_t End = Address + Size;
  const std::uint64_t Body = Address + (F.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER));
  const std::string Of = " of file " + guid::FormatGuid(F.Name) + " at " + Hex8(Address);
  if (guid::SameGuid(F.Name, gEfiFfsVolumeTopFileGuid)) {
    if (Body < End)
      Code.push_back(CodeRange{static_cast<std::uint32_t>(Body), End, "volume top file at " + Hex8(Address)});
    return;
  }
  if (F.Type == EFI_FV_FILETYPE_RAW || F.Type == EFI_FV_FILETYPE_FFS_PAD) return;  // no sections
  for (std::uint64_t At = Body; At + sizeof(EFI_COMMON_SECTION_HEADER) <= End;) {
    const auto Common = *Img.Record<EFI_COMMON_SECTION_HEADER>(At);
    std::uint64_t Length = edit::Size24(Common.Size);
    std::uint64_t Header = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Length == SECTION_SIZE_EXTENDED) {
      if (At + sizeof(EFI_COMMON_SECTION_HEADER2) > End) return;
      Length = Img.Record<EFI_COMMON_SECTION_HEADER2>(At)->ExtendedSize;
      Header = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (Length < Header || Length > End - At) return;  // not sections after all
    if (IsCodeSection(Common.Type) && Length > Header) {
      Code.push_back(
          CodeRange{static_cast<std::uint32_t>(At + Header), At + Length, CodeSectionName(Common.Type) + Of});
    }
    At = (At + Length + 3) & ~std::uint64_t{3};
  }
}

// The volume top file whose header starts at Address, past the free space, and
// which ends at the volume's end as PI places it; else empty.
std::optional<FileInfo> StrandedTopFile(const ImageBytes &Img, const VolumeInfo &V, std::uint64_t Address) {
  const auto Header = Img.Record<EFI_FFS_FILE_HEADER2>(Address);
  if (Address % 8 != 0 || !Header) return std::nullopt;
  FileInfo F;
  F.Address = static_cast<std::uint32_t>(Address);
  F.Name = Header->Header.Name;
  if (!guid::SameGuid(F.Name, gEfiFfsVolumeTopFileGuid)) return std::nullopt;
  F.Type = Header->Header.Type;
  F.LargeFile = (Header->Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  const std::uint64_t Size = F.LargeFile ? Header->ExtendedSize : edit::Size24(Header->Header.Size);
  if (Address + Size != std::uint64_t{V.Base} + V.FvLength) return std::nullopt;
  return F;
}

// Lists F in V while the volume's and the image's files are under their caps;
// counts it after.
void ListFile(VolumeInfo &V, const FileInfo &F, std::size_t &Listed) {
  // Two limits apply at once: one per volume and one over the whole image, which Listed carries
  // from volume to volume. The file is reviewed before it gets here, so a file left off the list
  // still has its findings.
  if (V.Files.size() < kListedFilesPerVolume && Listed < kListedFiles) {
    V.Files.push_back(F);
    ++Listed;
  } else {
    ++V.FilesNotListed;
  }
}

// The walk over one volume's files. Which files it visits, and where and why it
// stops, are the module's own walk's (ObserveFvFileHeaders on the image's
// window). What the bytes say beyond that is the inspector's own reading, for
// diagnostics the module does not make: the checksum values that would be
// sound, the file checksum, sizes against the volume, repeated names, the code
// a file holds and what lies past the free space.
struct FileWalk {
  // The references tie the walk to the caller's report, code list and running count, so what the
  // callback adds lands there directly.
  const ImageBytes &Img;
  VolumeInfo &V;
  Collector &C;
  std::vector<CodeRange> &Code;
  std::size_t &Listed;  // files listed in the whole image so far
  std::string Region;
  // Kept as formatted GUID text, which gives the set an ordering without a comparison for GUIDs.
  // It starts empty for each volume, so the same name in two volumes is no repeat.
  std::set<std::string> Names;  // of the valid files met
};

// The header of the file at Address as the report shows it, with both checksums.
FileInfo ReadFile(const FileWalk &W, std::uint64_t Address) {
  const ImageBytes &Img = W.Img;
  const VolumeInfo &V = W.V;
  const auto H = *Img.Record<EFI_FFS_FILE_HEADER>(Address);
  FileInfo F;
  F.Address = static_cast<std::uint32_t>(Address);
  F.Name = H.Name;
  F.Type = H.Type;
  F.Attributes = H.Attributes;
  F.Size = edit::Size24(H.Size);
  F.RawState = H.State;
  F.State = HighestBit(V.ErasePolarity ? static_cast<std::uint8_t>(~F.RawState) : F.RawState);
  F.LargeFile = (F.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  F.OccupiedSize = (F.Size + 7) & ~7u;
  const std::uint8_t HeaderSum = static_cast<std::uint8_t>(*Sum8(Img, Address, sizeof(H)) - H.State - H.FileChecksum);
  F.HeaderChecksumOk = HeaderSum == 0;
  F.HeaderChecksum = H.HeaderChecksum;
  F.HeaderChecksumExpected = static_cast<std::uint8_t>(F.HeaderChecksum - HeaderSum);
  if (F.LargeFile) {
    if (auto H2 = Img.Record<EFI_FFS_FILE_HEADER2>(Address)) F.ExtendedSize = H2->ExtendedSize;
  }
  const std::uint64_t TrueSize = F.LargeFile ? F.ExtendedSize : F.Size;
  const std::uint32_t HeaderSize = F.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  if (TrueSize >= HeaderSize && Address - V.Base + TrueSize <= V.FvLength) {
    if (auto DataSum = Sum8(Img, Address + HeaderSize, TrueSize - HeaderSize)) {
      F.FileChecksum = H.FileChecksum;
      F.FileChecksumExpected = (F.Attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<std::uint8_t>(-*DataSum)
                                                                    : std::uint8_t{FFS_FIXED_CHECKSUM};
      F.FileChecksumOk = F.FileChecksum == F.FileChecksumExpected;
    }
    if (auto File = Img.Span(Address, TrueSize)) {
      F.UiName = edit::FileUiName(*File, HeaderSize);
      F.AprioriList = edit::AprioriList(*File, HeaderSize, F.Name);
    }
  }
  return F;
}

// A file the walk stepped over: what the module passes over silently, and the
// code the file holds.
void ReviewSteppedFile(FileWalk &W, FileInfo &F) {
  const VolumeInfo &V = W.V;
  const std::string FileRegion = W.Region + " file " + Hex8(F.Address);
  if (F.State == EFI_FILE_HEADER_INVALID) return;
  const std::uint64_t Offset = F.Address - V.Base;
  const std::uint64_t TrueSize = F.LargeFile ? F.ExtendedSize : F.Size;
  const std::uint32_t HeaderSize = F.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  if (TrueSize < HeaderSize) {
    W.C.Add(Level::Error, "file-size-below-header", Addr(F.Address), FileRegion,
            "Size " + HexText(TrueSize) + " is smaller than the file header", &F.Verdict);
  } else if (Offset + TrueSize > V.FvLength) {
    W.C.Add(Level::Error, "file-past-volume-end", Addr(F.Address), FileRegion,
            "runs past the volume's end at " + Hex8(V.Base + V.FvLength) + " (size " + HexText(TrueSize) + ")",
            &F.Verdict);
  }
  if (F.FileChecksumOk && !*F.FileChecksumOk && F.State != EFI_FILE_DELETED) {
    W.C.Add(Level::Warning, "file-checksum", Addr(F.Address), FileRegion,
            "file checksum is wrong: " + HexText(F.FileChecksum, 2) + ", expected " +
                HexText(F.FileChecksumExpected, 2) + " (the module does not test it)",
            &F.Verdict);
  }
  const std::string NameText = guid::FormatGuid(F.Name);
  const bool Counted = F.State == EFI_FILE_DATA_VALID || F.State == EFI_FILE_MARKED_FOR_UPDATE;
  if (Counted && F.Type != EFI_FV_FILETYPE_FFS_PAD && !W.Names.insert(NameText).second) {
    W.C.Add(Level::Warning, "file-duplicate-name", Addr(F.Address), FileRegion,
            "a second valid file named " + NameText + " in the volume", &F.Verdict);
  }
  if (TrueSize >= HeaderSize && Offset + TrueSize <= V.FvLength && W.Img.Has(F.Address, TrueSize)) {
    AddCode(W.Img, F, TrueSize, W.Code);
  }
}

// A file header the walk refuses: the volume is corrupted there.
void ReviewRefusedFile(FileWalk &W, FileInfo &F, FV_WALK_EVENT Event) {
  // The bad-state wording is the default, and the two other events replace it. The event decides,
  // not the fields of F, so the report gives the reason the module's walk itself stopped for.
  const char *Code = "file-state";
  std::string Why = std::string("state ") + HexText(F.RawState, 2) + " reads as " + FfsFileStateName(F.State) +
                    ": the module finds the volume corrupted";
  if (Event == FvWalkBadHeaderChecksum) {
    Code = "file-header-checksum";
    Why = std::string("header checksum is wrong in a ") + FfsFileStateName(F.State) + " file (" +
          HexText(F.HeaderChecksum, 2) + ", expected " + HexText(F.HeaderChecksumExpected, 2) +
          "): the module finds the volume corrupted";
  } else if (Event == FvWalkSizeZero) {
    Code = "file-size-zero";
    // The walk steps by the 24-bit field even for a large file, so a valid extended size does not
    // help it when that field is 0.
    Why = F.LargeFile ? "large file: its 24-bit Size is 0, so the walk cannot step over it"
                      : "Size is 0: the walk cannot step over the file";
  }
  W.C.Add(Level::Error, Code, Addr(F.Address), W.Region + " file " + Hex8(F.Address), Why, &F.Verdict);
  W.V.WalkEnd = "stops at " + Hex8(F.Address);
}

// Free space ends the walk: whatever follows the first erased header is
// invisible to it.
void ReviewFreeSpace(FileWalk &W, std::uint64_t Address) {
  VolumeInfo &V = W.V;
  V.WalkEnd = "free space at " + Hex8(Address);
  const std::uint8_t Erased = V.ErasePolarity ? 0xFF : 0x00;
  // The volume may claim more than the image holds; only bytes that are present can be compared
  // with the erased value.
  const std::uint64_t End = std::min<std::uint64_t>(V.Base + V.FvLength, W.Img.End());
  auto Rest = W.Img.Span(Address, End - Address);
  if (!Rest) return;
  // Only the first byte that is not erased is looked for. One such byte is enough for the finding,
  // and it is also where a stranded file's header would begin.
  auto It = std::find_if(Rest->begin(), Rest->end(), [&](std::uint8_t B) { return B != Erased; });
  if (It == Rest->end()) return;
  const std::uint64_t Stray = Address + static_cast<std::uint64_t>(It - Rest->begin());
  std::string Seen;
  // A volume top file stranded there still holds code; its bytes are no table.
  if (auto Top = StrandedTopFile(W.Img, V, Stray)) {
    // The size handed over is what lies between the stray byte and the end, cut at the image's
    // end, so AddCode keeps to bytes that are present even when the volume is longer than the
    // image.
    AddCode(W.Img, *Top, End - Stray, W.Code);
    Seen = " (the volume top file at " + Hex8(Stray) + ")";
  }
  W.C.Add(Level::Warning, "volume-bytes-after-free-space", Addr(V.Base), W.Region,
          "bytes at " + Hex8(Stray) + " after the free space at " + Hex8(Address) +
              " are not erased: the walk never sees them" + Seen,
          &V.Verdict);
}

// The walk never reached a file: the volume header leads it nowhere.
void ReviewNoFirstFile(FileWalk &W, FV_WALK_EVENT Event, std::uint64_t Address) {
  VolumeInfo &V = W.V;
  // The event tells this case apart from the others; the two that remain share one event and are
  // told apart by FvLength, so the order of these branches matters.
  if (Event == FvWalkNoExtHeader || Event == FvWalkNoVolumeHeader) {
    V.WalkEnd = "extension header outside the image";
    W.C.Add(Level::Error, "volume-ext-header-outside", Addr(V.Base), W.Region,
            "extension header at offset " + HexText(V.ExtHeaderOffset) + " lies outside the image", &V.Verdict);
  } else if (V.FvLength < kFfsHeader) {
    V.WalkEnd = "no room for a file";
    W.C.Add(Level::Error, "volume-too-short-to-walk", Addr(V.Base), W.Region,
            "FvLength " + HexText(V.FvLength) + " is below one file header: the walk has no limit", &V.Verdict);
  } else {
    V.WalkEnd = "first file past the volume";
    W.C.Add(Level::Error, "volume-first-file-outside", Addr(V.Base), W.Region,
            "the first file would start at " + HexText(Address) + ", past " +
                (Address >= k4GiB ? std::string("4 GiB") : "the volume's end (FvLength " + HexText(V.FvLength) + ")") +
                ": the module finds the volume corrupted",
            &V.Verdict);
  }
}

// Called back by the module's walk for each thing it meets, with Context pointing at the FileWalk
// that WalkFiles set up. Per-file events share one path, and the rest only say how the walk ended.
void OnWalkEvent(VOID *Context, FV_WALK_EVENT Event, UINT64 Address) {
  FileWalk &W = *static_cast<FileWalk *>(Context);
  switch (Event) {
    case FvWalkValidFile:
    case FvWalkDeletedFile:
    case FvWalkHeaderInvalidFile:
    case FvWalkBadHeaderChecksum:
    case FvWalkSizeZero:
    case FvWalkBadState: {
      FileInfo F = ReadFile(W, Address);
      // This looks at the decoded state rather than at the event, because the walk steps over
      // deleted files without treating their checksum as a fault. Hence a note and not an error.
      if (F.State == EFI_FILE_DELETED && !F.HeaderChecksumOk) {
        W.C.Add(Level::Info, "file-deleted-header-checksum", Addr(F.Address), W.Region + " file " + Hex8(F.Address),
                "deleted file with a wrong header checksum (" + HexText(F.HeaderChecksum, 2) + ", expected " +
                    HexText(F.HeaderChecksumExpected, 2) + "); the walk steps over it",
                &F.Verdict);
      }
      if (Event == FvWalkValidFile || Event == FvWalkDeletedFile || Event == FvWalkHeaderInvalidFile) {
        ReviewSteppedFile(W, F);
      } else {
        ReviewRefusedFile(W, F, Event);
      }
      // Findings on a file raise only the file's verdict, so it is carried up to the volume here.
      // ListFile stores a copy, so F must be complete before it is called.
      if (F.Verdict > W.V.Verdict) W.V.Verdict = F.Verdict;
      ListFile(W.V, F, W.Listed);
      break;
    }
    case FvWalkFreeSpace:
      ReviewFreeSpace(W, Address);
      break;
    // The walk came to the volume's end without meeting free space or a refused header, which is a
    // normal end and raises nothing.
    case FvWalkLimit:
      W.V.WalkEnd = "end of volume at " + Hex8(Address);
      break;
    case FvWalkHeaderOutside:
      W.V.WalkEnd = "file header outside the image at " + Hex8(Address);
      W.C.Add(Level::Error, "file-header-leaves-image", Addr(Address), W.Region,
              "file header at " + Hex8(Address) + " runs out of the image", &W.V.Verdict);
      break;
    case FvWalkFirstFileOutside:
    case FvWalkNoVolumeHeader:
    case FvWalkNoExtHeader:
      ReviewNoFirstFile(W, Event, Address);
      break;
  }
}

// Walks V's files with the module's walk over the image's window, which must
// be the active flash window, reviewing each file it meets.
void WalkFiles(const ImageBytes &Img, VolumeInfo &V, Collector &C, std::vector<CodeRange> &Code, std::size_t &Listed) {
  // The initialisers follow the order of the fields in FileWalk. The region text is built once
  // here and starts the region name of every file finding in the volume.
  FileWalk W{Img, V, C, Code, Listed, "volume " + Hex8(V.Base), {}};
  ObserveFvFileHeaders(V.Base, V.FvLength, OnWalkEvent, &W);
}

std::optional<VolumeInfo> ReadVolume(const ImageBytes &Img, std::uint32_t Base, Collector &C,
                                     std::vector<CodeRange> &Code, std::size_t &Listed) {
  const auto H = Img.Record<EFI_FIRMWARE_VOLUME_HEADER>(Base);
  if (!H || H->Signature != EFI_FVH_SIGNATURE) return std::nullopt;
  VolumeInfo V;
  V.Base = Base;
  V.FileSystemGuid = H->FileSystemGuid;
  V.FvLength = H->FvLength;
  V.Attributes = H->Attributes;
  V.ErasePolarity = (V.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  V.HeaderLength = H->HeaderLength;
  V.ExtHeaderOffset = H->ExtHeaderOffset;
  V.Revision = H->Revision;
  const std::string Region = "volume " + Hex8(Base);
  if (V.HeaderLength < kVolumeHeaderFields || V.HeaderLength % 2 != 0 || !Img.Has(Base, V.HeaderLength)) {
    C.Add(Level::Error, "volume-header-length", Addr(Base), Region,
          "HeaderLength " + HexText(V.HeaderLength) + " is not a sound header size", &V.Verdict);
  } else {
    std::uint16_t Sum = 0;
    for (std::uint32_t I = 0; I < V.HeaderLength; I += 2) Sum = static_cast<std::uint16_t>(Sum + *Img.U16(Base + I));
    V.HeaderChecksumOk = Sum == 0;
    V.HeaderChecksum = H->Checksum;
    V.HeaderChecksumExpected = static_cast<std::uint16_t>(V.HeaderChecksum - Sum);
    if (!V.HeaderChecksumOk) {
      C.Add(Level::Warning, "volume-header-checksum", Addr(Base), Region,
            "header checksum is wrong: " + HexText(V.HeaderChecksum, 4) + ", expected " +
                HexText(V.HeaderChecksumExpected, 4) + " (the module does not test it)",
            &V.Verdict);
    }
  }
  if (V.ExtHeaderOffset != 0) {
    if (auto Name = Img.Guid(std::uint64_t{Base} + V.ExtHeaderOffset)) V.FvName = *Name;
  }
  if (!guid::SameGuid(V.FileSystemGuid, gEfiFirmwareFileSystem2Guid)) {
    C.Add(Level::Info, "volume-file-system", Addr(Base), Region,
          "file system " + guid::FormatGuid(V.FileSystemGuid) +
              " is not EFI_FIRMWARE_FILE_SYSTEM2; the module walks it as one all the same",
          &V.Verdict);
  }
  if (V.FvLength == 0 || V.FvLength > k4GiB - Base) {
    C.Add(Level::Error, "volume-length", Addr(Base), Region,
          "FvLength " + HexText(V.FvLength) + (V.FvLength == 0 ? " is 0" : " runs past 4 GiB"), &V.Verdict);
  } else if (V.FvLength > Img.End() - Base) {
    C.Add(Level::Error, "volume-past-image", Addr(Base), Region,
          "FvLength " + HexText(V.FvLength) + " runs past the image", &V.Verdict);
  }
  if (V.HeaderLength < kVolumeHeaderFields || V.FvLength == 0) {
    V.WalkEnd = "not walked";
  } else if (V.HeaderLength > V.FvLength) {
    C.Add(Level::Error, "volume-shorter-than-header", Addr(Base), Region,
          "FvLength " + HexText(V.FvLength) + " is shorter than the header (HeaderLength " + HexText(V.HeaderLength) +
              "): the walk visits no file",
          &V.Verdict);
    V.WalkEnd = "no room for a file";
  } else {
    WalkFiles(Img, V, C, Code, Listed);
  }
  return V;
}

// Where a file's data and a PEIM's PE32 image lie against the boundaries they
// need: the data alignment the attributes ask for (from the volume's start, as
// PI counts it), and the image's SectionAlignment, without which a PEI core
// will not execute it in place.
void CheckFileAlignment(const ImageBytes &Img, VolumeInfo &V, Collector &C) {
  for (FileInfo &F : V.Files) {
    if (F.State != EFI_FILE_DATA_VALID) continue;
    const std::string Region = "file " + Hex8(F.Address);
    const std::uint32_t HeaderSize = F.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
    const std::uint64_t Data = std::uint64_t{F.Address} + HeaderSize;
    const std::uint32_t Alignment = image::FfsDataAlignment(F.Attributes);
    if (Alignment > 8 && (Data - V.Base) % Alignment != 0) {
      C.Add(Level::Warning, "file-data-alignment", Addr(F.Address), Region,
            "data at " + Hex8(Data) + " is not on the " + HexText(Alignment) +
                "-byte boundary its attributes ask for (counted from the volume at " + Hex8(V.Base) + ")",
            &F.Verdict);
    }
    if (F.Type != EFI_FV_FILETYPE_PEIM) continue;
    const std::uint64_t End = std::uint64_t{F.Address} + (F.LargeFile ? F.ExtendedSize : F.Size);
    for (std::uint64_t At = Data; At + sizeof(EFI_COMMON_SECTION_HEADER) <= End;) {
      const auto Section = Img.Record<EFI_COMMON_SECTION_HEADER>(At);
      if (!Section) break;
      const std::uint32_t Size = edit::Size24(Section->Size);
      if (Size < sizeof(EFI_COMMON_SECTION_HEADER) || Size == SECTION_SIZE_EXTENDED) break;
      if (Section->Type == EFI_SECTION_PE32) {
        const std::uint64_t Image = At + sizeof(EFI_COMMON_SECTION_HEADER);
        const auto Lfanew = Img.U32(Image + 0x3C);
        const auto Pe = Lfanew ? Img.U32(Image + *Lfanew) : std::nullopt;
        const auto Magic = Lfanew ? Img.U16(Image + *Lfanew + 24) : std::nullopt;
        const auto SectionAlignment = Lfanew ? Img.U32(Image + *Lfanew + 24 + 32) : std::nullopt;
        if (Pe && *Pe == 0x00004550 && Magic && *Magic == 0x010B && SectionAlignment && *SectionAlignment != 0 &&
            Image % *SectionAlignment != 0) {
          C.Add(Level::Warning, "file-pe32-alignment", Addr(F.Address), Region,
                "PE32 image at " + Hex8(Image) + " is not on a multiple of its SectionAlignment " +
                    HexText(*SectionAlignment) + ": a PEI core does not execute it in place (OVMF's skips it)",
                &F.Verdict);
        }
        break;
      }
      At = (At + Size + 3) & ~std::uint64_t{3};
    }
  }
}

// The code range holding Address, or null. Code is in address order and its
// ranges do not overlap.
const CodeRange *CodeAt(const std::vector<CodeRange> &Code, std::uint64_t Address) {
  // Finds the first range that starts above Address; the one before it is the only candidate. With
  // ranges 0x100-0x1FF and 0x300-0x3FF, address 0x250 leads back to the first, whose end it has
  // passed, so the answer is null.
  auto It = std::upper_bound(Code.begin(), Code.end(), Address,
                             [](std::uint64_t A, const CodeRange &C) { return A < C.Base; });
  if (It == Code.begin()) return nullptr;
  --It;
  return Address < It->End ? &*It : nullptr;
}

// Runs the module's own search in a fresh simulated PEI with BootFv as its boot volume. It reads
// through the active flash window, so the caller must have activated the part of the image the
// firmware can see.
std::optional<std::uint32_t> ModuleTable(std::uint32_t BootFv, std::uint64_t &Base, std::uint32_t &Size) {
  host::FoundationConfig Config;
  Config.BootFv = BootFv;
  host::Foundation Pei(Config);
  Pei.Activate();
  UINT64 B = 0;
  UINT32 S = 0;
  UINT32 Table = FLASH_MAP_NONE;
  const EFI_STATUS Status = LocateFlashMap(&B, &S, &Table);
  // Base and Size are handed back before the status is looked at, so the caller receives what the
  // search reported about the flash-map file's data even when it found no table.
  Base = B;
  Size = S;
  if (Status != EFI_SUCCESS) return std::nullopt;
  return Table;
}

// 0x2000 bytes read as "8 KiB"; a distance that is not a whole number of KiB is given exactly, in
// hex.
std::string Distance(std::uint64_t Bytes) {
  if (Bytes % 1024 == 0) return std::to_string(Bytes / 1024) + " KiB";
  return HexText(Bytes) + " bytes";
}

// Where the damage lies that sends the boot to recovery, after "holds no
// sound volume": in the volume at the area's base, as the check walks it over
// the area's Length; else in or around the volume nearest the base, which may
// be the one the area was meant to name.
std::string WhereMainAreaFails(const Report &R, const AreaInfo &A) {
  const VolumeInfo *AtBase = nullptr;
  const VolumeInfo *Nearest = nullptr;
  std::uint64_t NearestGap = 0;
  for (const VolumeInfo &V : R.Volumes) {
    if (!V.SoundByModule) continue;  // volumes the module cannot read are not walked
    if (V.Base == A.Base) AtBase = &V;
    const std::uint64_t Gap = V.Base > A.Base ? V.Base - A.Base : A.Base - V.Base;
    if (!Nearest || Gap < NearestGap) {
      Nearest = &V;
      NearestGap = Gap;
    }
  }
  UINT32 Signature = 0;
  if (FlashRead32(std::uint64_t{A.Base} + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature) &&
      Signature == EFI_FVH_SIGNATURE) {
    const run::MainVolumeCheck Walk = run::ExplainVolumeWalk(A.Base, A.Length, "the main area at " + Hex8(A.Base));
    if (AtBase && *AtBase->SoundByModule) {
      return "; the volume there is sound over its own FvLength " + HexText(AtBase->FvLength) +
             ", but the check walks the area's Length " + HexText(A.Length) + " and fails on " + Walk.Reason;
    }
    return "; the volume at its base is damaged: " + Walk.Reason;
  }
  if (!Nearest) return "; the image holds no volume the module can read";
  const std::string Where = Hex8(Nearest->Base) + ", " + Distance(NearestGap) +
                            (Nearest->Base > A.Base ? " above" : " below") + " the area's base";
  if (*Nearest->SoundByModule) return "; the nearest sound volume is at " + Where;
  const run::MainVolumeCheck Walk =
      run::ExplainVolumeWalk(Nearest->Base, Nearest->FvLength, "the volume at " + Hex8(Nearest->Base));
  return "; the nearest volume, at " + Where + ", is damaged: " + Walk.Reason;
}

// The primary store's area shares flash with a volume or with the flash-map
// file: a store rewrite would damage them, and their bytes read as records.
void CheckStoreArea(const Report &R, const AreaInfo &A, Collector &C) {
  const std::uint64_t End = std::uint64_t{A.Base} + A.Length;
  const std::string Region = "area [" + std::to_string(A.Index) + "]";
  const std::string What = "the primary store's area " + Range(A.Base, A.Length) + " overlaps ";
  for (const VolumeInfo &V : R.Volumes) {
    const std::uint64_t VEnd = std::min<std::uint64_t>(std::uint64_t{V.Base} + V.FvLength, k4GiB);
    // Both ends are exclusive, so ranges that merely touch do not count. A store area ending at
    // 0xFFE10000 and a volume starting there share no byte.
    if (V.Base < End && A.Base < VEnd) {
      C.Add(Level::Warning, "store-area-over-volume", Addr(A.Base), Region,
            What + "volume " + Hex8(V.Base) + " (" + Range(V.Base, VEnd - V.Base) + ")");
    }
    for (const FileInfo &F : V.Files) {
      const std::uint64_t FSize = F.LargeFile ? F.ExtendedSize : F.Size;
      // The image may hold several files of this name. The one that matters is the one whose body
      // holds the data address the module reported, and that address lies past the file's header,
      // hence the strict lower bound.
      const bool HoldsData = R.FileDataBase > F.Address && R.FileDataBase < std::uint64_t{F.Address} + FSize;
      if (!guid::SameGuid(F.Name, gFlashMapFileGuid) || !HoldsData) continue;
      if (F.Address < End && A.Base < std::uint64_t{F.Address} + FSize) {
        C.Add(Level::Warning, "store-area-over-flash-map-file", Addr(A.Base), Region,
              What + "the flash-map file at " + Hex8(F.Address) + " (" + Range(F.Address, FSize) + ")");
      }
    }
  }
}

// Each store's pool per lookup, and a warning where one lookup would take more
// of the PEI heap than the budget: on one store, or on both when the primary
// does not answer and the fallback is opened too.
void CheckLookupPool(Report &R, Collector &C) {
  auto Cost = [](const PoolCost &P) {
    return std::to_string(P.Heap) + " bytes of PEI heap (" + std::to_string(P.Bytes) + " bytes in " +
           std::to_string(P.Allocations) + " AllocatePool calls on IA-32)";
  };
  const std::string Over = ": over the budget of " + std::to_string(R.PoolBudget) + " bytes (--pool-budget)";
  bool AnyOver = false;
  // KeptLengths is filled by InspectStore, so a call before the stores are inspected would find
  // every store as cheap as an empty one.
  for (StoreInfo &S : R.Stores) {
    S.Pool = StoreLookupPool(S.KeptLengths);
    if (S.Pool.Heap > R.PoolBudget) {
      AnyOver = true;
      C.Add(Level::Warning, "store-pool-budget", Addr(S.Base), "store " + S.Role + " " + Hex8(S.Base),
            "one lookup that opens this store takes " + Cost(S.Pool) + Over, &S.Verdict);
    }
  }
  // A store over the budget by itself already has its warning, and the sum would only repeat it.
  // Two stores of 40,000 bytes under a budget of 60,000 pass one by one and are reported here for
  // 80,000.
  if (R.Stores.size() == 2 && !AnyOver) {
    const PoolCost Both = R.Stores[0].Pool + R.Stores[1].Pool;
    if (Both.Heap > R.PoolBudget) {
      C.Add(Level::Warning, "stores-pool-budget", std::nullopt, "stores",
            "a lookup the primary store does not answer opens the fallback store too and takes " + Cost(Both) + Over);
    }
  }
}

// The least value set in a range of slots, each slot keeping the least value
// it was given: a segment tree, so a table of 65,000 areas is checked in
// O(N log N).
class LeastIndex {
 public:
  // The tree is one flat array: slot N sits at index N + Slots, and the node at index K covers the
  // nodes at 2K and 2K + 1. Untouched nodes hold kNone, which loses against any value.
  explicit LeastIndex(std::size_t Slots) : Size_(Slots), Tree_(2 * Slots, kNone) {}
  void Set(std::size_t Slot, std::size_t Value) {
    // Updates the slot and each node above it up to index 1. Since it takes the minimum, setting a
    // slot again can lower its value but not raise it.
    for (std::size_t At = Slot + Size_; At >= 1; At /= 2) Tree_[At] = std::min(Tree_[At], Value);
  }
  // The least value in slots [From, To), or empty.
  std::optional<std::size_t> Least(std::size_t From, std::size_t To) const {
    std::size_t Best = kNone;
    // Climbs from both ends at once, taking a node whenever its parent would reach outside the
    // range. With 4 slots, Least(1, 4) starts at 5 and 8, takes node 5 for slot 1, then node 3 for
    // slots 2 and 3 together, and stops.
    for (std::size_t L = From + Size_, R = To + Size_; L < R; L /= 2, R /= 2) {
      if (L & 1) Best = std::min(Best, Tree_[L++]);
      if (R & 1) Best = std::min(Best, Tree_[--R]);
    }
    // Covers an empty range as well as one in which no slot has been set.
    if (Best == kNone) return std::nullopt;
    return Best;
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t Size_;
  std::vector<std::size_t> Tree_;
};

// An area's extent, for the overlap and gap checks.
struct AreaSpan {
  std::uint64_t Base, End;
  std::size_t Index;
};

// The main area as the start-up check tests it: "_FVH" at the base, then the
// walk over the area's Length.
void CheckMainArea(const Report &R, AreaInfo &A, const std::string &Region, Collector &C) {
  bool Sound = false;
  UINT32 Signature = 0;
  if (FlashRead32(std::uint64_t{A.Base} + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature) &&
      Signature == EFI_FVH_SIGNATURE) {
    Sound = !EFI_ERROR(VerifyFvFileHeaders(A.Base, A.Length));
  }
  if (!Sound) {
    C.Add(Level::Error, "main-area-not-sound", Addr(A.Base), Region,
          "main area " + Range(A.Base, A.Length) +
              (A.Base < R.WindowBase ? " lies below the flash window " + Hex8(R.WindowBase) +
                                           "-0xFFFFFFFF, where the module cannot read it"
                                     : std::string(" holds no sound firmware volume")) +
              ": the module switches the boot to recovery" + WhereMainAreaFails(R, A),
          &A.Verdict);
  }
}

// Spans sorted by base, the longer first: one finding per area, against the
// first earlier area it overlaps without nesting, else the first that holds it.
void CheckOverlaps(const std::vector<AreaSpan> &Spans, TableInfo &T, Collector &C) {
  // An earlier span starts at or below this one, so it crosses it when its
  // end lies strictly inside this one and holds it when its end lies at or
  // above this one's end: two range queries over the earlier spans' ends,
  // kept as the least index per end.
  std::vector<std::uint64_t> Ends;
  for (const AreaSpan &S : Spans) Ends.push_back(S.End);
  std::sort(Ends.begin(), Ends.end());
  Ends.erase(std::unique(Ends.begin(), Ends.end()), Ends.end());
  LeastIndex Earlier(Ends.size());
  auto EndSlot = [&](std::uint64_t End) {
    return static_cast<std::size_t>(std::lower_bound(Ends.begin(), Ends.end(), End) - Ends.begin());
  };
  if (!Spans.empty()) Earlier.Set(EndSlot(Spans[0].End), 0);
  for (std::size_t J = 1; J < Spans.size(); ++J) {
    const std::size_t Above =
        static_cast<std::size_t>(std::upper_bound(Ends.begin(), Ends.end(), Spans[J].Base) - Ends.begin());
    const std::size_t AtEnd = EndSlot(Spans[J].End);
    std::optional<std::size_t> Crossed = Earlier.Least(Above, AtEnd);
    std::optional<std::size_t> Holder = Earlier.Least(AtEnd, Ends.size());
    Earlier.Set(AtEnd, J);
    AreaInfo &Later = T.Areas[Spans[J].Index];
    const std::string Region = "area [" + std::to_string(Spans[J].Index) + "]";
    if (Crossed) {
      const AreaSpan &I = Spans[*Crossed];
      C.Add(Level::Error, "area-overlap", Addr(Spans[J].Base), Region,
            "overlaps area [" + std::to_string(I.Index) + "] at " + Range(Spans[J].Base, I.End - Spans[J].Base) +
                " without lying inside it",
            &Later.Verdict);
      Level &Other = T.Areas[I.Index].Verdict;
      Other = std::max(Other, Level::Error);
    } else if (Holder) {
      C.Add(Level::Info, "area-nested", Addr(Spans[J].Base), Region,
            "lies inside area [" + std::to_string(Spans[*Holder].Index) + "]", &Later.Verdict);
    }
  }
}

// The gaps between the outermost areas, from the image's base to 4 GiB.
void CheckGaps(const std::vector<AreaSpan> &Spans, const Report &R, const std::string &TableRegion, Collector &C) {
  std::uint64_t Covered = R.Base;
  for (const AreaSpan &S : Spans) {
    if (S.End <= Covered) continue;
    if (S.Base > Covered && S.Base > R.Base) {
      C.Add(Level::Info, "area-gap", Addr(Covered), TableRegion, "no area covers " + Range(Covered, S.Base - Covered));
    }
    Covered = std::max(Covered, S.End);
  }
  if (!Spans.empty() && Covered < k4GiB)
    C.Add(Level::Info, "area-gap", Addr(Covered), TableRegion, "no area covers " + Range(Covered, k4GiB - Covered));
}

void CheckAreas(const ImageBytes &Img, Report &R, TableInfo &T, Collector &C) {
  const std::string TableRegion = "flash map " + Hex8(T.Address);
  std::vector<AreaSpan> Spans;
  bool HaveMain = false, HaveStore = false;
  std::map<std::uint8_t, std::size_t> FirstOfType;
  for (AreaInfo &A : T.Areas) {
    const std::string Region = "area [" + std::to_string(A.Index) + "]";
    if (A.Kind > 1) {
      C.Add(Level::Info, "area-kind-unpublished", Addr(A.Base), Region,
            "Kind " + std::to_string(A.Kind) + " is neither 0 nor 1: the module publishes nothing for it", &A.Verdict);
      continue;
    }
    const std::uint64_t End = std::uint64_t{A.Base} + A.Length;
    if (A.Length == 0) {
      C.Add(Level::Warning, "area-length-zero", Addr(A.Base), Region, "Length is 0", &A.Verdict);
    } else if (End > k4GiB) {
      C.Add(Level::Error, "area-past-4gib", Addr(A.Base), Region, Range(A.Base, A.Length) + " runs past 4 GiB",
            &A.Verdict);
    } else if (A.Base < R.Base) {
      C.Add(Level::Error, "area-outside-image", Addr(A.Base), Region,
            Range(A.Base, A.Length) + (End <= R.Base ? " lies outside" : " starts outside") + " the image (" +
                Range(R.Base, R.Size) + ")",
            &A.Verdict);
    }
    if (A.Base % kEraseBlock != 0 || A.Length % kEraseBlock != 0) {
      C.Add(Level::Warning, "area-unaligned", Addr(A.Base), Region,
            Range(A.Base, A.Length) + " is not aligned to 4 KiB erase blocks", &A.Verdict);
    }
    if (A.Kind == FLASH_MAP_KIND_HOB) {
      auto [It, New] = FirstOfType.emplace(A.AreaType, A.Index);
      if (!New) {
        C.Add(Level::Info, "area-type-repeated", Addr(A.Base), Region,
              "area type " + HexText(A.AreaType, 2) + " also in area [" + std::to_string(It->second) +
                  "], which readers find first",
              &A.Verdict);
      }
      if (A.AreaType == FLASH_AREA_TYPE_MAIN && New) {
        HaveMain = true;
        CheckMainArea(R, A, Region, C);
      }
    } else {
      if (guid::SameGuid(A.AreaGuid, gConfigStoreAreaGuid)) HaveStore = true;
      if (A.AreaType == FLASH_AREA_TYPE_MAIN) {
        C.Add(Level::Info, "area-main-kind-1", Addr(A.Base), Region,
              "area type 1 in a Kind 1 entry: the start-up check does not test it", &A.Verdict);
      }
    }
    if (A.Length != 0 && End <= k4GiB) Spans.push_back(AreaSpan{A.Base, End, A.Index});
  }
  if (!HaveMain) {
    C.Add(Level::Warning, "no-main-area", Addr(T.Address), TableRegion,
          "no Kind 0 entry of area type 1: the main volume is never tested");
  }
  if (!HaveStore) {
    C.Add(Level::Warning, "no-store-area", Addr(T.Address), TableRegion,
          "no Kind 1 entry named gConfigStoreAreaGuid: the configuration PPI is not installed");
  }

  // Overlaps that are not nesting, then the gaps between the outermost areas.
  std::sort(Spans.begin(), Spans.end(),
            [](const AreaSpan &A, const AreaSpan &B) { return A.Base != B.Base ? A.Base < B.Base : A.End > B.End; });
  CheckOverlaps(Spans, T, C);
  CheckGaps(Spans, R, TableRegion, C);
  (void)Img;
}

// Volumes at every 4 KiB boundary, not inside one already found, the code
// their files hold, and whether they share one erase polarity. The module's
// own checks read the active window, the one the firmware decodes; the walk
// that lists the files reads all of Window.
void ScanVolumes(const host::FlashWindow &Window, const ImageBytes &Img, Report &R, Collector &C,
                 const std::string &Unread) {
  std::uint64_t SkipTo = R.Base;
  std::size_t FilesListed = 0;
  for (std::uint64_t At = R.Base; At + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= k4GiB; At += kEraseBlock) {
    if (At < SkipTo) continue;
    std::optional<VolumeInfo> V;
    {
      // The walk that lists the files sees the whole image, as the module
      // would if the firmware decoded all of it.
      const host::ActiveWindow WholeImage(Window);
      V = ReadVolume(Img, static_cast<std::uint32_t>(At), C, R.Code, FilesListed);
    }
    if (!V) continue;
    if (V->FvLength >= sizeof(EFI_FIRMWARE_VOLUME_HEADER) && V->FvLength <= k4GiB - At) SkipTo = At + V->FvLength;
    UINT64 Base = 0;
    UINT32 Size = 0;
    UINT32 Table = FLASH_MAP_NONE;
    CheckFileAlignment(Img, *V, C);
    if (V->Base < R.WindowBase) {
      C.Add(Level::Warning, "volume-below-window", Addr(V->Base), "volume " + Hex8(V->Base), "the volume" + Unread,
            &V->Verdict);
    } else if (V->FvLength >= kFfsHeader) {
      V->SoundByModule = !EFI_ERROR(VerifyFvFileHeaders(V->Base, V->FvLength));
      if (FindFlashMapInFv(V->Base, V->FvLength, &Base, &Size, &Table) == EFI_SUCCESS) V->TableInFile = Table;
    }
    R.Volumes.push_back(std::move(*V));
  }
  std::sort(R.Code.begin(), R.Code.end(), [](const CodeRange &A, const CodeRange &B) { return A.Base < B.Base; });
  std::optional<bool> Polarity;
  for (const VolumeInfo &V : R.Volumes) {
    if (Polarity && *Polarity != V.ErasePolarity) {
      C.Add(Level::Warning, "volume-mixed-polarity", Addr(V.Base), "volume " + Hex8(V.Base),
            std::string("erase polarity ") + (V.ErasePolarity ? "1" : "0") + " differs from the volume at " +
                Hex8(R.Volumes.front().Base) + ": one flash part erases to one value");
      break;
    }
    Polarity = V.ErasePolarity;
  }
}

// Tables anywhere, at every byte: each is listed (up to the caps), the one the
// module uses in full.
void ScanTables(const ImageBytes &Img, std::span<const std::uint8_t> Bytes, Report &R, Collector &C) {
  for (std::size_t I = 0; I + FLASH_MAP_SIGNATURE_SIZE <= Bytes.size(); ++I) {
    if (Bytes[I] != '_' || std::memcmp(&Bytes[I], FLASH_MAP_SIGNATURE, FLASH_MAP_SIGNATURE_SIZE) != 0) continue;
    TableInfo T;
    T.Address = static_cast<std::uint32_t>(R.Base + I);
    T.UsedByModule = R.ModuleTable && *R.ModuleTable == T.Address;
    const std::string Region = "flash map " + Hex8(T.Address);
    if (const CodeRange *Code = CodeAt(R.Code, T.Address)) {
      if (!T.UsedByModule) {
        if (R.SignaturesInCode.size() < kListedTables) {
          R.SignaturesInCode.push_back(CodeSignature{T.Address, Code->What});
        } else {
          ++R.SignaturesInCodeNotListed;
        }
        C.Add(Level::Info, "signature-in-code", Addr(T.Address), "signature " + Hex8(T.Address),
              "\"_FLASH_MAP\" inside the " + Code->What + ": code, not a table");
        I += FLASH_MAP_SIGNATURE_SIZE - 1;
        continue;
      }
      C.Add(Level::Warning, "table-in-code", Addr(T.Address), Region,
            "the table the module's raw scan finds lies inside the " + Code->What +
                ": code bytes, most likely not a table");
    }
    if (R.Tables.size() >= kListedTables && !T.UsedByModule) {
      ++R.TablesNotListed;
      I += FLASH_MAP_SIGNATURE_SIZE - 1;
      continue;
    }
    if (auto N = Img.U16(std::uint64_t{T.Address} + OFFSET_OF(FLASH_MAP_TABLE_HEADER, NumEntries))) {
      T.NumEntries = *N;
    } else {
      C.Add(Level::Error, "table-header-outside-image", Addr(T.Address), Region, "NumEntries lies outside the image");
    }
    for (std::size_t E = 0; E < T.NumEntries; ++E) {
      const std::uint64_t At = std::uint64_t{T.Address} + sizeof(FLASH_MAP_TABLE_HEADER) + E * sizeof(FLASH_MAP_ENTRY);
      if (!Img.Has(At, sizeof(FLASH_MAP_ENTRY))) {
        C.Add(Level::Error, "table-past-image", Addr(T.Address), Region,
              "NumEntries " + std::to_string(T.NumEntries) + " runs past the image: entries from [" +
                  std::to_string(E) + "] on are missing");
        break;
      }
      // Other tables are listed, not checked: their first entries say enough.
      // The module's is checked whole, as the module publishes every entry.
      if (!T.UsedByModule && T.Areas.size() == kListedEntries) {
        T.EntriesInImage = T.Areas.size() + (Img.End() - At) / sizeof(FLASH_MAP_ENTRY);
        T.EntriesInImage = std::min<std::size_t>(T.EntriesInImage, T.NumEntries);
        break;
      }
      const auto Entry = *Img.Record<FLASH_MAP_ENTRY>(At);
      AreaInfo A;
      A.Index = E;
      A.AreaGuid = Entry.AreaGuid;
      A.Kind = Entry.Kind;
      A.AreaType = Entry.AreaType;
      A.Base = Entry.Base;
      A.Length = Entry.Length;
      T.Areas.push_back(A);
    }
    T.EntriesInImage = std::max(T.EntriesInImage, T.Areas.size());
    NameAreas(T.Areas, R.ModuleTable, R.BootFv);
    R.Tables.push_back(std::move(T));
    I += FLASH_MAP_SIGNATURE_SIZE - 1;
  }
}

// The table the module uses, checked, and the stores it and the flash-map
// file name, each parsed with the reader's walk over all of Window.
void PickStores(const host::FlashWindow &Window, const ImageBytes &Img, Report &R, Collector &C,
                const std::string &Unread) {
  TableInfo *Used = nullptr;
  for (TableInfo &T : R.Tables) {
    if (T.UsedByModule) Used = &T;
  }
  if (!Used) {
    if (R.Tables.empty()) {
      C.Add(Level::Error, "no-table", std::nullopt, "image",
            "no \"_FLASH_MAP\" table anywhere" +
                (R.SignaturesInCode.empty()
                     ? std::string()
                     : " outside code (" + std::to_string(R.SignaturesInCode.size() + R.SignaturesInCodeNotListed) +
                           " signatures lie in code)") +
                ": the entry returns EFI_NOT_FOUND");
    } else {
      C.Add(Level::Error, "table-not-found-by-module", Addr(R.Tables.front().Address),
            "flash map " + Hex8(R.Tables.front().Address),
            "the module's search does not find this table (not in a flash-map file of a volume it walks, nor at a "
            "1 KiB step below the boot volume): the entry returns EFI_NOT_FOUND");
    }
  } else {
    for (const TableInfo &T : R.Tables) {
      if (&T != Used) {
        C.Add(Level::Info, "table-other", Addr(T.Address), "flash map " + Hex8(T.Address),
              "another table; the module uses the one at " + Hex8(Used->Address));
      }
    }
    CheckAreas(Img, R, *Used, C);
    for (const AreaInfo &A : Used->Areas) {
      if (A.Kind == FLASH_MAP_KIND_AREA && guid::SameGuid(A.AreaGuid, gConfigStoreAreaGuid)) {
        StoreInfo S;
        S.Role = "primary";
        S.Base = A.Base;
        S.Size = A.Length;
        R.Stores.push_back(S);
        CheckStoreArea(R, A, C);
        break;  // readers find the first
      }
    }
    if (R.FileDataBase != 0 && R.FileDataSize != 0) {
      StoreInfo S;
      S.Role = "fallback";
      S.Base = static_cast<std::uint32_t>(R.FileDataBase);
      S.Size = R.FileDataSize;
      R.Stores.push_back(S);
    } else {
      C.Add(Level::Info, "no-fallback-store", std::nullopt, "image",
            "no walk met the flash-map file: there is no fallback store");
    }
  }
  if (R.TablesNotListed != 0) {
    C.Add(Level::Info, "tables-not-listed", std::nullopt, "image",
          std::to_string(R.TablesNotListed) + " more \"_FLASH_MAP\" signatures past the first " +
              std::to_string(kListedTables) + " tables are not listed");
  }
  {
    // The reader's walk over a store sees the whole image, as the volume walk
    // does; a store the firmware cannot read is called out below.
    const host::ActiveWindow WholeImage(Window);
    for (StoreInfo &S : R.Stores) {
      InspectStore(Img, S, R);
      if (S.Base < R.WindowBase) {
        S.Opens = false;
        C.Add(Level::Warning, "store-below-window", Addr(S.Base), "store " + S.Role,
              "the store" + Unread + (S.Role == "primary" ? "; the fallback answers" : ""), &S.Verdict);
      }
    }
  }
}

// The volumes inside firmware volume image files, and what the search did not open.
void ListNestedVolumes(std::span<const std::uint8_t> Bytes, Report &R, Collector &C) {
  edit::ImageVolumes Found = edit::FindVolumes(Bytes);
  for (edit::VolumeRef &V : Found.Volumes) {
    if (V.Path.empty() && V.Around.empty()) continue;
    // A core that processes the image file would take the bytes after the
    // section, other files', for the volume's.
    if (V.Length > V.Room) {
      C.Add(Level::Error, "nested-volume-past-section", V.Path.empty() ? V.FlashAddress : std::nullopt, V.Where,
            "FvLength " + text::HexText(V.Length) + " runs past its volume image section, which holds " +
                text::HexText(V.Room) + " bytes");
    }
    R.NestedVolumes.push_back(std::move(V));
  }
  R.NotOpened = std::move(Found.Unopened);
  // The search's own bounds: what lies past them is not reviewed.
  for (std::string &Cap : Found.CapsReached) {
    C.Add(Level::Warning, "nested-volumes-capped", std::nullopt, "nested volumes", Cap);
    R.NotOpened.push_back(std::move(Cap));
  }
}

}  // namespace

const char *LevelName(Level L) {
  switch (L) {
    case Level::Ok:
      return "ok";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "?";
}

Report InspectImage(std::span<const std::uint8_t> Image, const InspectOptions &Options, const std::string &ImageName) {
  // The window made here is a temporary that lives until the inner call returns, which covers the
  // whole review.
  return InspectImage(host::FlashWindow::FromBuffer(Image, ImageName), Options, ImageName);
}

Report InspectImage(const host::FlashWindow &Window, const InspectOptions &Options, const std::string &ImageName) {
  Report R;
  R.ImageName = ImageName;
  R.Allow = Options.Allow;
  R.Base = Window.Base();
  R.Size = Window.Size();
  R.FlashBase = Options.FlashBase.value_or(host::FirmwareFlashBase());
  if (R.FlashBase % host::FlashWindow::kSizeGranule != 0) {
    throw host::FlashWindowError(ImageName + ": flash base " + Hex8(R.FlashBase) + " is not on a 4 KiB boundary");
  }
  R.WindowBase = std::max(R.FlashBase, R.Base);
  // Every byte of the image is reviewed, but the module's own checks see only
  // what the firmware can read.
  std::optional<host::FlashWindow> Readable;
  if (R.WindowBase > R.Base) Readable.emplace(Window.Tail(R.WindowBase - R.Base));
  const host::ActiveWindow ModuleView(Readable ? *Readable : Window);
  const ImageBytes Img(Window.Bytes(), R.Base);
  Collector C(R);
  const std::string Unread = " lies below the flash window " + Hex8(R.WindowBase) + "-0xFFFFFFFF (flash base " +
                             Hex8(R.FlashBase) + "): the module cannot read it";

  ScanVolumes(Window, Img, R, C, Unread);

  R.BootFv = Options.BootFv ? Options.BootFv : host::DefaultBootFv(Window.Bytes());
  if (!R.BootFv) {
    C.Add(Level::Warning, "no-boot-volume", std::nullopt, "image",
          "no volume reaches the window's top and none starts at a 64 KiB boundary: only the fixed volume at " +
              Hex8(FIXED_FLASH_MAP_VOLUME) + " is searched");
  }
  R.ModuleTable = ModuleTable(R.BootFv.value_or(FLASH_SEARCH_FLOOR), R.FileDataBase, R.FileDataSize);

  ScanTables(Img, Window.Bytes(), R, C);
  PickStores(Window, Img, R, C, Unread);
  InspectFmaps(Window.Bytes(), R, C);
  ListNestedVolumes(Window.Bytes(), R, C);
  R.PoolBudget = Options.PoolBudget;
  CheckLookupPool(R, C);
  return R;
}

}  // namespace portolan::inspect
