// SPDX-License-Identifier: Apache-2.0
// portolan remove IMAGE --file GUID -o OUT: one firmware file taken out, in
// flash or in a compressed volume, its room freed and its apriori entry gone.
#include <iostream>
#include <memory>

#include "Cli.h"
#include "edit/EditError.h"
#include "edit/Remove.h"
#include "edit/VolumeFiles.h"
#include "flash/FlashWindow.h"
#include "guid/KnownGuids.h"
#include "review/Review.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

struct RemoveArgs {
  std::string Image, File, Output, Volume;
};

int Remove(const RemoveArgs &A) {
  edit::RemoveOptions O;
  O.File = A.File;
  if (!A.Volume.empty()) O.Volume = A.Volume;
  ParseGuidArgument(A.File, "--file");
  const host::FlashWindow Window = host::FlashWindow::FromFile(A.Image);
  image::Bytes Image(Window.Bytes().begin(), Window.Bytes().end());
  const edit::RemoveReport R = edit::RemoveFile(Image, O);
  WriteOutput(A.Output, Image);
  using text::HexText;
  const edit::FileEntry &F = R.Removed;
  std::cout << A.Output << ": file " << guid::DescribeGuid(F.Name) << (F.UiName ? " \"" + *F.UiName + "\"" : "") << " ("
            << inspect::FileTypeName(F.Type) << ", " << HexText(F.Size) << " bytes) removed from offset "
            << HexText(F.Offset) << " of " << R.Volume << "; " << HexText(R.Freed.End - R.Freed.Offset)
            << " bytes from offset " << HexText(R.Freed.Offset)
            << (R.ToFreeSpace ? " joined the free space" : " are a pad file now") << "\n";
  if (!R.Apriori.empty()) std::cout << "apriori file: " << R.Apriori << "\n";
  std::cout << R.Volume << ": free space " << HexText(R.FreeBefore) << " -> " << HexText(R.FreeAfter) << " bytes\n";
  return 0;
}

}  // namespace

Command AddRemoveCommand(CLI::App &App) {
  auto A = std::make_shared<RemoveArgs>();
  CLI::App *Sub = App.add_subcommand(
      "remove",
      "Take one firmware file out of an image, also from a volume in an LZMA section: its room becomes a pad "
      "file, or free space when no file follows, and an apriori file listing it lists it no more");
  Sub->add_option("IMAGE", A->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF")->required();
  Sub->add_option("--file", A->File, "Name of the file to remove")->required()->type_name("GUID");
  Sub->add_option("--volume", A->Volume, "Look for it only in this volume (as for insert)")->type_name("ADDR|GUID");
  Sub->add_option("-o,--output", A->Output, "Image file to write")->required()->type_name("OUT");
  return Command{Sub, [A] { return Remove(*A); }};
}

}  // namespace portolan::cli
