// SPDX-License-Identifier: Apache-2.0
#include "edit/Remove.h"

#include <algorithm>

#include "edit/Apriori.h"
#include "edit/EditCheck.h"
#include "edit/EditError.h"
#include "edit/FileNames.h"
#include "edit/Insert.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

bool IsPad(const FileEntry &F) { return F.Valid() && F.Type == EFI_FV_FILETYPE_FFS_PAD; }

// Frees Files.Files[Index] with the valid pad files that adjoin it: one pad
// file over the room when a file follows, else erased bytes, which join the
// free space.
ByteRange FreeFile(std::span<std::uint8_t> Volume, const VolumeFiles &Files, std::size_t Index, bool &ToFreeSpace) {
  std::size_t First = Index;
  while (First > 0 && IsPad(Files.Files[First - 1]) &&
         Files.Files[First - 1].Offset + Files.Files[First - 1].OccupiedSize == Files.Files[First].Offset) {
    --First;
  }
  const ByteRange Room{Files.Files[First].Offset, RoomEnd(Files, Index)};
  ToFreeSpace = Room.End == Files.Length;
  const auto Start = Volume.begin() + static_cast<std::ptrdiff_t>(Room.Offset);
  std::fill(Start, Volume.begin() + static_cast<std::ptrdiff_t>(Room.End), Files.Erased());
  if (!ToFreeSpace) {
    const Bytes Pad = MakePadFile(static_cast<std::uint32_t>(Room.End - Room.Offset), Files.ErasePolarity);
    std::copy(Pad.begin(), Pad.end(), Start);
  }
  return Room;
}

// Takes Name out of the first apriori file of the volume that lists it (an
// apriori file left listing nothing goes as well); false when none does.
bool UnlistOnce(std::span<std::uint8_t> Volume, const EFI_GUID &Name, const std::string &Where, RemoveReport &Report) {
  const VolumeFiles Files = ReadVolumeFiles(Volume, Where);
  for (std::size_t I = 0; I < Files.Files.size(); ++I) {
    const FileEntry &A = Files.Files[I];
    if (!A.Valid() || !A.AprioriList) continue;
    if (std::none_of(A.AprioriList->begin(), A.AprioriList->end(),
                     [&](const EFI_GUID &G) { return guid::SameGuid(G, Name); })) {
      continue;
    }
    const image::FfsFile Old = ReadFfsFile(Volume.subspan(A.Offset, A.Size), Where + ": the apriori file");
    std::vector<EFI_GUID> Names = AprioriNames(Old, Where);
    const std::size_t Before = Names.size();
    Names.erase(std::remove_if(Names.begin(), Names.end(), [&](const EFI_GUID &G) { return guid::SameGuid(G, Name); }),
                Names.end());
    const std::string Count = " (" + std::to_string(Before) + (Before == 1 ? " entry, " : " entries, ") +
                              std::to_string(Names.size()) + " left)";
    if (Names.empty()) {
      bool Free = false;
      Report.Edited.push_back(FreeFile(Volume, Files, I, Free));
      Report.Apriori += std::string(Report.Apriori.empty() ? "" : "; ") + "removed from offset " + HexText(A.Offset) +
                        " with its last entry";
      return true;
    }
    const Bytes New = image::FileBytes(AprioriFile(A.Name, Names, &Old), Files.ErasePolarity, "apriori file");
    try {
      Report.Edited.push_back(RewriteFile(Volume, Files, I, New, Where));
      Report.Apriori +=
          std::string(Report.Apriori.empty() ? "" : "; ") + "rewritten in place at offset " + HexText(A.Offset) + Count;
    } catch (const EditError &) {
      // Shorter by whole GUIDs, it can leave too few bytes for a pad file
      // before the next file: its room becomes a pad file and the new one
      // goes into the free space, where a Foundation finds it all the same (a
      // deleted copy left behind would make two files of one name, which
      // readers such as UEFIExtract warn of).
      if (std::uint64_t{Files.FreeSpace} + New.size() > Files.Length) {
        throw EditError(Where + ": the apriori file at offset " + HexText(A.Offset) +
                        " cannot be rewritten where it is, and the free space holds " +
                        HexText(Files.Length - Files.FreeSpace) + " bytes of the " + HexText(New.size()) + " it needs");
      }
      bool Free = false;
      Report.Edited.push_back(FreeFile(Volume, Files, I, Free));
      std::copy(New.begin(), New.end(), Volume.begin() + Files.FreeSpace);
      Report.Edited.push_back({Files.FreeSpace, Files.FreeSpace + New.size()});
      Report.Apriori += std::string(Report.Apriori.empty() ? "" : "; ") + "moved from offset " + HexText(A.Offset) +
                        " to the free space at offset " + HexText(Files.FreeSpace) + Count + ", its room a pad file";
    }
    return true;
  }
  return false;
}

}  // namespace

RemoveReport RemoveFile(Bytes &Image, const RemoveOptions &O) {
  const ImageVolumes Found = FindVolumes(Image);
  const FoundFile Old = SelectFile(Found, O.File, O.Volume);
  RemoveReport Report;
  Report.Volume = Old.Volume->Where;
  Report.Removed = Old.File;
  Bytes Out = Image;
  const std::vector<DecodedStream> Known = EditVolume(Out, *Old.Volume, [&](std::span<std::uint8_t> Volume) {
    const VolumeFiles Files = ReadVolumeFiles(Volume, Report.Volume);
    Report.FreeBefore = Files.Length - Files.FreeSpace;
    Report.Freed = FreeFile(Volume, Files, FileIndexAt(Files, Old.File.Offset, Report.Volume), Report.ToFreeSpace);
    Report.Edited.push_back(Report.Freed);
    // A PEI and a DXE apriori file may both list it: one at a time, each pass
    // reading the volume afresh.
    while (UnlistOnce(Volume, Old.File.Name, Report.Volume, Report)) {
    }
    const VolumeFiles After = ReadVolumeFiles(Volume, Report.Volume);
    Report.FreeAfter = After.Length - After.FreeSpace;
  });
  CheckEdit(Image, Found, Out, *Old.Volume, Report.Edited, Known);
  Image = std::move(Out);
  return Report;
}

}  // namespace portolan::edit
