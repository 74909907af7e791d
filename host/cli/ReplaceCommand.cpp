// SPDX-License-Identifier: Apache-2.0
// portolan replace IMAGE --file GUID NEW -o OUT: one firmware file swapped
// for another of the same name, in flash or in a compressed volume.
#include <iostream>
#include <memory>

#include "Cli.h"
#include "edit/EditError.h"
#include "edit/Replace.h"
#include "edit/VolumeFiles.h"
#include "flash/FlashWindow.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

// Swaps one firmware file of an image for another and reports where it went. The parser fills this
// struct; the runner turns it into edit options, copies the image into memory, edits the copy and
// writes it to the output path. Errors from the flash window and the editor are turned into usage
// errors.
struct ReplaceArgs {
  std::string Image, File, New, Output, Volume, RunBase;
};

int Replace(const ReplaceArgs &A) {
  edit::ReplaceOptions O;
  O.File = A.File;
  if (!A.Volume.empty()) O.Volume = A.Volume;
  if (!A.RunBase.empty()) O.RunBase = static_cast<std::uint32_t>(ParseNumber(A.RunBase, 32, "--run-base"));
  const EFI_GUID Name = ParseGuidArgument(A.File, "--file");
  const host::FlashWindow Window = host::FlashWindow::FromFile(A.Image);
  image::Bytes Image(Window.Bytes().begin(), Window.Bytes().end());
  const edit::InsertInput New = FirmwareInput(A.New, ReadFirmwareFile(A.New), Name);
  const edit::ReplaceReport R = edit::ReplaceFile(Image, New, O);
  WriteOutput(A.Output, Image);
  using text::HexText;
  std::cout << A.New << ": file " << guid::FormatGuid(R.New.Name) << " (" << HexText(R.OldSize) << " -> "
            << HexText(R.New.Size) << " bytes) at offset " << HexText(R.New.Offset) << " of " << R.Volume
            << ", address " << HexText(R.New.Address);
  if (R.New.PadFile) std::cout << ", after a pad file of " << HexText(R.New.PadFile) << " bytes";
  if (R.New.Pe32Address) {
    std::cout << "; PE32 image rebased to " << HexText(*R.New.Pe32Address) << " (SectionAlignment "
              << HexText(R.New.Pe32Alignment) << ")";
  }
  std::cout << "\n"
            << R.Volume << ": free space " << HexText(R.FreeBefore) << " -> " << HexText(R.FreeAfter) << " bytes\n";
  return 0;
}

}  // namespace

Command AddReplaceCommand(CLI::App &App) {
  // The options below store references to these fields and the parse fills them after this
  // function has returned, so the runner shares ownership.
  auto A = std::make_shared<ReplaceArgs>();
  CLI::App *Sub = App.add_subcommand(
      "replace",
      "Swap one firmware file of an image for NEW (.ffs of the same name, or a PE32 image made into a PEIM "
      "file of that name), its PE32 image rebased where it executes");
  Sub->add_option("IMAGE", A->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF")->required();
  Sub->add_option("NEW", A->New, "The new firmware file (.ffs) or PE32 image")->required();
  Sub->add_option("--file", A->File, "Name of the file to replace")->required()->type_name("GUID");
  Sub->add_option("--volume", A->Volume, "Look for it only in this volume (as for insert)")->type_name("ADDR|GUID");
  Sub->add_option("--run-base", A->RunBase, "Address at which the volume executes (as for insert)")->type_name("ADDR");
  Sub->add_option("-o,--output", A->Output, "Image file to write")->required()->type_name("OUT");
  return Command{Sub, [A] { return Replace(*A); }};
}

}  // namespace portolan::cli
