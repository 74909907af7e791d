// SPDX-License-Identifier: Apache-2.0
// portolan extract IMAGE (--file GUID | --volume VOL | --area N) -o OUT: one
// piece of an image written out, nested volumes decompressed.
#include <iostream>
#include <memory>

#include "Cli.h"
#include "edit/EditError.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "flash/FlashWindow.h"
#include "guid/GuidText.h"
#include "review/Review.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

// Copies one piece of a flash image to a file, chosen by a file name, a volume or a flash map area
// number. An area is cut straight from the image by its flash address, while files and volumes go
// through FindVolumes and ReadVolume, so that nested ones come out decompressed. The output is
// written only after the selection has succeeded, and lookup errors are turned into UsageError on
// the way out.
struct ExtractArgs {
  std::string Image, Output, File, Volume, Area;
};

// The bytes of area N of the table the module uses, which must lie in the image.
image::Bytes AreaBytes(std::span<const std::uint8_t> Image, const std::string &Path, const std::string &Index) {
  const std::uint64_t N = ParseNumber(Index, 16, "--area");
  const inspect::Report R = inspect::InspectImage(Image, {}, Path);
  const inspect::TableInfo *Used = nullptr;
  for (const inspect::TableInfo &T : R.Tables) {
    if (T.UsedByModule) Used = &T;
  }
  if (!Used) throw UsageError(Path + ": the module finds no flash map table, so there are no areas");
  if (N >= Used->Areas.size()) {
    throw UsageError("--area: the flash map at " + text::HexText(Used->Address) + " has " +
                     std::to_string(Used->Areas.size()) + " areas; there is no [" + Index + "]");
  }
  const inspect::AreaInfo &A = Used->Areas[N];
  const std::uint64_t Base = 0x100000000ull - Image.size();
  if (A.Base < Base || std::uint64_t{A.Base} + A.Length > 0x100000000ull) {
    throw UsageError("--area: area [" + Index + "] at " + text::HexText(A.Base) + " (" + text::HexText(A.Length) +
                     " bytes) does not lie inside the image, which starts at " + text::HexText(Base));
  }
  const auto Bytes = Image.subspan(static_cast<std::size_t>(A.Base - Base), A.Length);
  return image::Bytes(Bytes.begin(), Bytes.end());
}

int Extract(const ExtractArgs &A) {
  const int Given = (!A.File.empty()) + (!A.Area.empty()) + (A.File.empty() && !A.Volume.empty());
  if (Given == 0) throw UsageError("give one of --file GUID (with --volume to say where), --volume VOL, --area N");
  if (Given > 1) {
    throw UsageError(
        "give only one of --file GUID, --volume VOL and --area N (--volume with --file says where the "
        "file is)");
  }
  image::Bytes Out;
  std::string What;
  const host::FlashWindow Window = host::FlashWindow::FromFile(A.Image);
  const auto Image = Window.Bytes();
  if (!A.Area.empty()) {
    Out = AreaBytes(Image, A.Image, A.Area);
    What = "area [" + A.Area + "]";
  } else {
    const edit::ImageVolumes Found = edit::FindVolumes(Image);
    if (!A.File.empty()) {
      const std::optional<std::string> Within = A.Volume.empty() ? std::nullopt : std::optional(A.Volume);
      const edit::FoundFile F = edit::SelectFile(Found, A.File, Within);
      const image::Bytes Volume = edit::ReadVolume(Image, *F.Volume);
      Out.assign(Volume.begin() + F.File.Offset, Volume.begin() + F.File.Offset + F.File.Size);
      What = "file " + guid::FormatGuid(F.File.Name) + " at offset " + text::HexText(F.File.Offset) + " of " +
             F.Volume->Where;
    } else {
      const edit::VolumeRef &V = edit::SelectVolume(Found, A.Volume);
      Out = edit::ReadVolume(Image, V);
      What = V.Where;
    }
  }
  WriteOutput(A.Output, Out);
  std::cout << A.Output << ": " << What << ", " << text::HexText(Out.size()) << " bytes\n";
  return 0;
}

}  // namespace

Command AddExtractCommand(CLI::App &App) {
  auto A = std::make_shared<ExtractArgs>();
  CLI::App *Sub = App.add_subcommand(
      "extract",
      "Write one firmware file (header included), one volume (decompressed when it is nested in an LZMA "
      "section) or one flash map area of an image");
  Sub->add_option("IMAGE", A->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF")->required();
  Sub->add_option("--file", A->File, "The firmware file of that name (with --volume: in that volume)")
      ->type_name("GUID");
  Sub->add_option("--volume", A->Volume, "The volume at that flash address, or of that name (as for insert)")
      ->type_name("ADDR|GUID");
  Sub->add_option("--area", A->Area, "Area N of the flash map table the module finds")->type_name("N");
  Sub->add_option("-o,--output", A->Output, "File to write")->required()->type_name("OUT");
  return Command{Sub, [A] { return Extract(*A); }};
}

}  // namespace portolan::cli
