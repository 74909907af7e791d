// SPDX-License-Identifier: Apache-2.0
#include "image/PeimPlacement.h"

#include "image/Pe32Layout.h"
#include "text/HexText.h"

namespace portolan::image {

using pe32::Fail;
using text::HexText;

std::uint32_t Pe32SectionAlignment(std::span<const std::uint8_t> Pe32, const std::string &What) {
  const std::uint32_t Alignment = ParsePe32(Pe32, What).SectionAlignment;
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > kFfsMaxDataAlignment) {
    Fail(What, "SectionAlignment " + HexText(Alignment) + " is not a power of two up to 16 MiB");
  }
  return Alignment;
}

FfsFile PeimFile(const Bytes &Pe32, const EFI_GUID &Name) {
  const std::uint32_t Alignment = Pe32SectionAlignment(Pe32, "PE32 image");
  FfsFile File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_PEIM;
  // The data alignment makes any volume tool that honours it keep the image on
  // its boundary; the pad section puts it there from the data's start.
  // Files lie on 8-byte boundaries anyway, so up to 8 needs no attribute.
  File.Attributes =
      static_cast<std::uint8_t>(FFS_ATTRIB_CHECKSUM | (Alignment <= 8 ? 0 : FfsDataAlignmentAttributes(Alignment)));
  // Written the way a finished file stands in a volume: constructed, header and data valid.
  File.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  File.Sections.push_back(Section{EFI_SECTION_PEI_DEPEX, Bytes{kDepexTrue, kDepexEnd}});
  // Body offsets: the depex takes 0..5, the next section starts at 8.
  constexpr std::uint32_t kAfterDepex = 8;
  const std::uint32_t Pe32Header = Pe32.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= SECTION_SIZE_EXTENDED
                                       ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                       : sizeof(EFI_COMMON_SECTION_HEADER);
  std::uint32_t Pad = (Alignment - (kAfterDepex + Pe32Header) % Alignment) % Alignment;
  if (Pad != 0 && Pad < sizeof(EFI_COMMON_SECTION_HEADER)) Pad += Alignment;  // room for the pad's header
  if (Pad != 0) {
    File.Sections.push_back(Section{EFI_SECTION_RAW, Bytes(Pad - sizeof(EFI_COMMON_SECTION_HEADER), 0)});
  }
  File.Sections.push_back(Section{EFI_SECTION_PE32, Pe32});
  return File;
}

std::uint32_t Pe32SectionAddress(const FfsFile &File, const FileLayout &Placed, const std::string &What) {
  if (Placed.Sections.size() != File.Sections.size()) {
    Fail(What, "layout lists " + std::to_string(Placed.Sections.size()) + " sections, the file has " +
                   std::to_string(File.Sections.size()));
  }
  for (std::size_t I = 0; I < File.Sections.size(); I++) {
    if (File.Sections[I].Type == EFI_SECTION_PE32) return Placed.Sections[I].DataAddress;
  }
  Fail(What, "has no PE32 section");
}

namespace {

// The PE32 section of File, or BuildError naming What.
Section &Pe32Of(FfsFile &File, const std::string &What) {
  for (Section &S : File.Sections) {
    if (S.Type == EFI_SECTION_PE32) return S;
  }
  Fail(What, "has no PE32 section");
}

// Rebases the image in Pe32 to Address after checking that it can execute
// there in place: file offsets equal to RVAs, and Address a multiple of its
// SectionAlignment, which loaders of execute-in-place images insist on.
void RebaseInPlace(Section &Pe32, std::uint32_t Address, const std::string &What) {
  const std::string ImageWhat = What + ": PE32 image";
  const Pe32Headers Headers = ParsePe32(Pe32.Data, ImageWhat);
  RequireExecuteInPlace(Headers, ImageWhat);
  const std::uint32_t Alignment = Pe32SectionAlignment(Pe32.Data, ImageWhat);
  if (Address % Alignment != 0) {
    Fail(ImageWhat, "would lie at " + HexText(Address) + ", which is not a multiple of its SectionAlignment " +
                        HexText(Alignment) + " (a real PEI core skips such a PEIM before memory); make the file with " +
                        "PeimFile and leave its offset to the builder");
  }
  Pe32.Data = RebasePe32(Pe32.Data, Address, ImageWhat);
}

}  // namespace

Bytes PlacePeim(Volume &V, std::size_t FileIndex) {
  const std::string What = "volume at " + HexText(V.Base) + ": file " + std::to_string(FileIndex);
  if (FileIndex >= V.Files.size()) {
    Fail(What, "does not exist (the volume has " + std::to_string(V.Files.size()) + " files)");
  }
  FfsFile &File = V.Files[FileIndex];
  Section &Pe32 = Pe32Of(File, What);
  const std::string ImageWhat = What + ": PE32 image";
  RequireExecuteInPlace(ParsePe32(Pe32.Data, ImageWhat), ImageWhat);

  // Lay the volume out alone in the smallest window that holds it: rebasing
  // keeps every size, and where a file lands (pad files included) depends only
  // on the files before it, so the real image puts the file at the same address.
  const std::uint64_t Span = (0x100000000ull - V.Base + 0xFFF) & ~0xFFFull;
  if (V.Base == 0 || Span > 0xFFFFFFFFull) Fail(What, "the volume's base " + HexText(V.Base) + " is no flash address");
  Image Scratch(static_cast<std::uint32_t>(Span));
  const VolumeLayout Layout = Scratch.AddVolume(V);
  const std::uint32_t Address = Pe32SectionAddress(File, Layout.Files.at(FileIndex), What);
  RebaseInPlace(Pe32, Address, What);
  return Pe32.Data;
}

PlacedFile PlaceFileAt(FfsFile File, std::uint32_t VolumeBase, std::uint64_t Next, bool ErasePolarity,
                       const std::string &What) {
  PlacedFile Out;
  const std::uint32_t HeaderSize = FileLayoutAt(File, 0, What).HeaderSize;
  const AlignedOffset Aligned = AlignFileData(Next, HeaderSize, FfsDataAlignment(File.Attributes), What);
  if (VolumeBase + Aligned.Offset > 0xFFFFFFFFull) Fail(What, "would lie past 4 GiB");
  Out.PadSize = Aligned.PadSize;
  Out.FileOffset = Aligned.Offset;
  if (Aligned.PadSize != 0) Out.Data = FileBytes(PadFile(Aligned.PadSize, ErasePolarity), ErasePolarity, What);
  for (Section &S : File.Sections) {
    if (S.Type != EFI_SECTION_PE32) continue;
    const FileLayout Placed = FileLayoutAt(File, static_cast<std::uint32_t>(VolumeBase + Aligned.Offset), What);
    Out.Pe32Address = Pe32SectionAddress(File, Placed, What);
    RebaseInPlace(S, Out.Pe32Address, What);
    break;
  }
  const Bytes FB = FileBytes(File, ErasePolarity, What);
  Out.Data.insert(Out.Data.end(), FB.begin(), FB.end());
  return Out;
}

}  // namespace portolan::image
