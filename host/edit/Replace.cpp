// SPDX-License-Identifier: Apache-2.0
#include "edit/Replace.h"

#include "edit/EditCheck.h"
#include "edit/EditError.h"
#include "edit/ImageMachine.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"

namespace portolan::edit {

ReplaceReport ReplaceFile(Bytes &Image, const InsertInput &New, const ReplaceOptions &O) {
  const ImageVolumes Found = FindVolumes(Image);
  const FoundFile Old = SelectFile(Found, O.File, O.Volume);
  if (!guid::SameGuid(New.File.Name, Old.File.Name)) {
    throw EditError(New.Source + ": is named " + guid::FormatGuid(New.File.Name) + ", not " +
                    guid::FormatGuid(Old.File.Name) + " like the file it replaces");
  }
  ReplaceReport Report;
  Report.Volume = Old.Volume->Where;
  Report.RunBase = RunBaseOf(*Old.Volume, O.RunBase);
  Report.OldSize = Old.File.Size;
  Bytes Out = Image;
  const std::vector<DecodedStream> Known = EditVolume(Out, *Old.Volume, [&](std::span<std::uint8_t> Volume) {
    const VolumeFiles Files = ReadVolumeFiles(Volume, Report.Volume);
    Report.FreeBefore = Files.Length - Files.FreeSpace;
    const std::size_t Index = FileIndexAt(Files, Old.File.Offset, Report.Volume);
    CheckMachine(New, VolumeMachine(Volume, Files, Old.File.Offset), Report.Volume);
    const Bytes Placed = PlaceInput(New, Report.RunBase, Old.File.Offset, Volume, Report.New);
    Report.Edited = {RewriteFile(Volume, Files, Index, Placed, Report.Volume)};
    const VolumeFiles After = ReadVolumeFiles(Volume, Report.Volume);
    Report.FreeAfter = After.Length - After.FreeSpace;
  });
  CheckEdit(Image, Found, Out, *Old.Volume, Report.Edited, Known);
  Image = std::move(Out);
  return Report;
}

}  // namespace portolan::edit
