// SPDX-License-Identifier: Apache-2.0
#include "layout/LayoutExport.h"

#include <algorithm>

#include "PiFirmwareVolume.h"
#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"
#include "layout/Layout.h"
#include "text/HexText.h"

namespace portolan::layout {

using text::HexText;

namespace {

using nlohmann::ordered_json;
using Span = std::span<const std::uint8_t>;

constexpr std::uint64_t k4GiB = 0x100000000ull;
// Erased runs shorter than this do not split a raw placement or a patch.
constexpr std::size_t kJoinGap = 32;

// Content for Bytes: a fill when they are all one byte, else hex digits.
ordered_json Content(Span Bytes) {
  if (!Bytes.empty() && std::all_of(Bytes.begin(), Bytes.end(), [&](std::uint8_t B) { return B == Bytes[0]; })) {
    return {{"fill", HexText(Bytes[0])}, {"length", Bytes.size()}};
  }
  return {{"hex", text::HexBytes(Bytes, text::LetterCase::Lower)}};
}

// Runs of bytes in [From, To) of Image for which Keep is true, joined across
// short gaps, as placements {"address", "content"}.
template <typename Pred>
void Runs(Span Image, std::uint64_t Base, std::size_t From, std::size_t To, Pred Keep, ordered_json &Out,
          std::size_t &Count) {
  std::size_t I = From;
  while (I < To) {
    while (I < To && !Keep(I)) ++I;
    if (I == To) break;
    std::size_t End = I, Gap = 0;
    for (std::size_t J = I; J < To && Gap < kJoinGap; ++J) {
      if (Keep(J)) {
        End = J + 1;
        Gap = 0;
      } else {
        ++Gap;
      }
    }
    Out.push_back({{"address", HexText(Base + I)}, {"content", Content(Image.subspan(I, End - I))}});
    Count += End - I;
    I = End;
  }
}

ordered_json FileJson(Span Volume, const edit::FileEntry &F) {
  const Span File = Volume.subspan(F.Offset, F.Size);
  const auto Header = *bytes::ReadRecord<EFI_FFS_FILE_HEADER>(File, 0);
  ordered_json J;
  J["name"] = guid::FormatGuid(F.Name);
  J["type"] = HexText(F.Type);
  J["attributes"] = HexText(Header.Attributes & ~FFS_ATTRIB_LARGE_FILE);
  if (F.HeaderSize != sizeof(EFI_FFS_FILE_HEADER)) J["large_file"] = true;
  J["raw_state"] = HexText(Header.State);
  J["offset"] = HexText(F.Offset);
  const Span Body = File.subspan(F.HeaderSize);
  bool AsSections = F.Type != EFI_FV_FILETYPE_RAW && F.Type != EFI_FV_FILETYPE_FFS_PAD && !Body.empty();
  ordered_json Sections = ordered_json::array();
  if (AsSections) {
    try {
      std::size_t Covered = F.HeaderSize;
      for (const edit::SectionEntry &S : edit::ReadSections(File, F.HeaderSize, "file")) {
        // The builder pads between sections with zeros only.
        if (!std::all_of(File.begin() + Covered, File.begin() + S.Offset, [](std::uint8_t B) { return B == 0; })) {
          AsSections = false;
          break;
        }
        ordered_json Sec{{"type", HexText(S.Type)}};
        if (S.Size > S.HeaderSize)
          Sec["content"] = Content(File.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize));
        const bool Needs = S.Size >= SECTION_SIZE_EXTENDED;
        if ((S.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2)) != Needs) {
          Sec["extended_header"] = S.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2);
        }
        Sections.push_back(Sec);
        Covered = S.Offset + S.Size;
      }
      AsSections = AsSections && Covered == F.Size;
    } catch (const edit::EditError &) {
      AsSections = false;
    }
  }
  if (AsSections) {
    J["sections"] = Sections;
  } else if (!Body.empty()) {
    J["body"] = Content(Body);
  }
  return J;
}

ordered_json VolumeJson(Span Image, std::uint64_t Base, const edit::VolumeRef &V, std::size_t &Files) {
  const Span Volume = Image.subspan(static_cast<std::size_t>(V.Offset), static_cast<std::size_t>(V.Length));
  const auto Fv = *bytes::ReadRecord<EFI_FIRMWARE_VOLUME_HEADER>(Volume, 0);
  const std::uint32_t Attributes = Fv.Attributes;
  ordered_json J;
  J["base"] = HexText(Base + V.Offset);
  J["length"] = HexText(V.Length);
  J["erase_polarity"] = (Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  J["attributes"] = HexText(Attributes & ~EFI_FVB2_ERASE_POLARITY);
  J["revision"] = Fv.Revision;
  const std::uint16_t HeaderLength = Fv.HeaderLength;
  J["header_length"] = HexText(HeaderLength);
  const std::uint32_t Block = Fv.BlockMap[0].Length;
  if (Block != 0 && V.Length % Block == 0) J["block_size"] = HexText(Block);
  const std::uint16_t ExtOffset = Fv.ExtHeaderOffset;
  if (ExtOffset != 0) {
    const auto Ext = *bytes::ReadRecord<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Volume, ExtOffset);
    const std::uint64_t Size = Ext.ExtHeaderSize;
    // A size the builder cannot fill with whole entries is given a whole one
    // shorter; the patches bring back the true size and bytes.
    const std::uint64_t Past = Size - std::min<std::uint64_t>(Size, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    J["ext_header"] = {{"fv_name", guid::FormatGuid(Ext.FvName)}, {"size", Size - Past % image::kExtEntrySize}};
    // A pad file at HeaderLength whose body is the extension header is the
    // builder's own placement; any other is given by its offset. The round
    // trip patches whatever else differs.
    const std::uint64_t PadAt = HeaderLength;
    const auto Pad = bytes::ReadRecord<EFI_FFS_FILE_HEADER>(Volume, PadAt);
    const bool InPadFile = ExtOffset == PadAt + sizeof(EFI_FFS_FILE_HEADER) && PadAt % 8 == 0 && Pad &&
                           Pad->Type == EFI_FV_FILETYPE_FFS_PAD &&
                           edit::Size24(Pad->Size) == sizeof(EFI_FFS_FILE_HEADER) + Size;
    if (!InPadFile) J["ext_header"]["offset"] = HexText(ExtOffset);
  }
  ordered_json FileList = ordered_json::array();
  for (const edit::FileEntry &F : V.Files) FileList.push_back(FileJson(Volume, F));
  Files += V.Files.size();
  J["files"] = FileList;
  return J;
}

}  // namespace

ExportedLayout ExportLayout(std::span<const std::uint8_t> Image, const std::string &Name) {
  if (Image.empty() || Image.size() % 4096 != 0 || Image.size() > (16u << 20)) {
    throw LayoutError(Name + ": size " + std::to_string(Image.size()) +
                      " bytes is not a non-zero multiple of 4 KiB of at most 16 MiB");
  }
  const std::uint64_t Base = k4GiB - Image.size();
  const edit::ImageVolumes Found = edit::FindVolumes(Image);
  std::vector<const edit::VolumeRef *> Volumes;
  for (const edit::VolumeRef &V : Found.Volumes) {
    if (V.Path.empty() && V.Around.empty() && !V.Unreadable && V.Offset + V.Length <= Image.size())
      Volumes.push_back(&V);
  }
  // The erase byte of the part: the commoner of 0xFF and 0x00 outside the volumes.
  std::vector<bool> InVolume(Image.size(), false);
  for (const edit::VolumeRef *V : Volumes) {
    std::fill(InVolume.begin() + V->Offset, InVolume.begin() + V->Offset + V->Length, true);
  }
  std::size_t Zeros = 0, Ones = 0;
  for (std::size_t I = 0; I < Image.size(); ++I) {
    if (InVolume[I]) continue;
    Zeros += Image[I] == 0x00;
    Ones += Image[I] == 0xFF;
  }
  const std::uint8_t Erase = Zeros > Ones ? 0x00 : 0xFF;

  auto Build = [&](bool WithVolumes, ExportedLayout &E) {
    E = ExportedLayout{};
    ordered_json &L = E.Layout;
    L["size"] = HexText(Image.size());
    L["erase_byte"] = HexText(Erase);
    ordered_json VolumeList = ordered_json::array();
    std::vector<bool> Covered(Image.size(), false);
    if (WithVolumes) {
      for (const edit::VolumeRef *V : Volumes) {
        VolumeList.push_back(VolumeJson(Image, Base, *V, E.Files));
        std::fill(Covered.begin() + V->Offset, Covered.begin() + V->Offset + V->Length, true);
      }
      E.Volumes = Volumes.size();
    }
    L["volumes"] = VolumeList;
    L["raw"] = ordered_json::array();
    // Raw runs stay clear of the volumes: split at each volume's edges.
    std::size_t From = 0;
    while (From < Image.size()) {
      std::size_t To = From;
      while (To < Image.size() && Covered[To] == Covered[From]) ++To;
      if (!Covered[From]) {
        Runs(
            Image, Base, From, To, [&](std::size_t I) { return Image[I] != Erase; }, L["raw"], E.RawBytes);
      }
      From = To;
    }
    L["patches"] = ordered_json::array();
    const image::Bytes Rebuilt = BuildLayout(L.dump(), Name + " (exported)", ".").Build();
    Runs(
        Image, Base, 0, Image.size(), [&](std::size_t I) { return Rebuilt[I] != Image[I]; }, L["patches"],
        E.PatchBytes);
    E.Text = L.dump(1) + "\n";
    RequireLayoutFileSize(E.Text.size(), Name + " (exported)");
    if (E.PatchBytes != 0 &&
        BuildLayout(E.Text, Name + " (exported)", ".").Build() != image::Bytes(Image.begin(), Image.end())) {
      throw LayoutError(Name + ": the exported layout does not build back into the image");
    }
  };
  ExportedLayout Out;
  try {
    Build(true, Out);
  } catch (const LayoutError &E) {
    // Volumes the builder would not lay out as they are (overlapping, say)
    // are given as raw bytes instead.
    const std::string Why = E.what();
    Build(false, Out);
    Out.Fallback = Why;
  }
  return Out;
}

}  // namespace portolan::layout
