// SPDX-License-Identifier: Apache-2.0
// portolan layout IMAGE -o LAYOUT.json [--flashrom FILE] [--fmap FILE]: the
// layout file that builds back into IMAGE, and the flash map's areas as a
// flashrom layout and as an FMAP.
#include <cstdio>
#include <iostream>
#include <memory>

#include "Cli.h"
#include "flash/FlashWindow.h"
#include "layout/Layout.h"
#include "layout/LayoutExport.h"
#include "review/FmapExport.h"
#include "review/Review.h"

namespace portolan::cli {
namespace {

struct LayoutArgs {
  std::string Image, Output, Flashrom, Fmap;
};

// flashrom's layout format: "start:end name" per region, offsets in the
// chip, end inclusive, the areas named as inspect names them. Areas outside
// the image have no offset there. Empty when the module finds no table, with
// Why saying so.
std::string FlashromLayout(std::span<const std::uint8_t> Image, const std::string &Path, std::size_t &Left,
                           std::string &Why) {
  const inspect::Report R = inspect::InspectImage(Image, {}, Path);
  const inspect::TableInfo *Used = nullptr;
  for (const inspect::TableInfo &T : R.Tables) {
    if (T.UsedByModule) Used = &T;
  }
  if (!Used) {
    Why = "the module finds no flash map table in " + Path + ", so there are no areas";
    return {};
  }
  std::string Text;
  const std::uint64_t Base = 0x100000000ull - Image.size();
  for (const inspect::AreaInfo &A : Used->Areas) {
    if (A.Length == 0 || A.Base < Base || std::uint64_t{A.Base} + A.Length > 0x100000000ull) {
      ++Left;
      continue;
    }
    char Line[80];
    std::snprintf(Line, sizeof(Line), "%08llx:%08llx %s\n", static_cast<unsigned long long>(A.Base - Base),
                  static_cast<unsigned long long>(A.Base - Base + A.Length - 1), A.Name.c_str());
    Text += Line;
  }
  return Text;
}

int Layout(const LayoutArgs &A) {
  layout::ExportedLayout E;
  std::string Flashrom, NoFlashrom;
  std::size_t Left = 0;
  std::optional<inspect::FmapExport> Fmap;
  const host::FlashWindow Window = host::FlashWindow::FromFile(A.Image);
  E = layout::ExportLayout(Window.Bytes(), A.Image);
  if (!A.Flashrom.empty()) Flashrom = FlashromLayout(Window.Bytes(), A.Image, Left, NoFlashrom);
  if (!A.Fmap.empty()) Fmap = inspect::FlashMapAsFmap(inspect::InspectImage(Window.Bytes(), {}, A.Image));
  WriteOutput(A.Output, E.Text);
  const bool WriteFlashrom = !A.Flashrom.empty() && NoFlashrom.empty();
  if (WriteFlashrom) WriteOutput(A.Flashrom, Flashrom);
  std::cout << A.Output << ": " << E.Volumes << " volumes, " << E.Files << " files, " << E.RawBytes << " raw bytes, "
            << E.PatchBytes << " patched bytes\n";
  if (!E.Fallback.empty()) std::cout << "volumes given as raw bytes: " << E.Fallback << "\n";
  if (!NoFlashrom.empty()) std::cout << A.Flashrom << ": not written: " << NoFlashrom << "\n";
  if (WriteFlashrom && Left != 0) {
    std::cout << A.Flashrom << ": " << Left << " areas left out (empty, or not inside the image)\n";
  }
  if (!A.Fmap.empty()) {
    if (!Fmap) {
      std::cout << A.Fmap << ": not written: the module finds no flash map table in " << A.Image
                << ", so there are no areas\n";
      return 0;
    }
    WriteOutput(A.Fmap, image::FmapBytes(Fmap->Map));
    std::cout << A.Fmap << ": FMAP of " << Fmap->Map.Areas.size() << " areas\n";
    for (const inspect::FmapLeftOut &L : Fmap->LeftOut) {
      std::cerr << "warning: " << A.Fmap << ": left out of the FMAP: " << L.Text << "\n";
    }
  }
  return 0;
}

}  // namespace

Command AddLayoutCommand(CLI::App &App) {
  auto A = std::make_shared<LayoutArgs>();
  CLI::App *Sub = App.add_subcommand(
      "layout",
      "Write the layout file (docs/LAYOUT.md) that portolan build turns back into IMAGE byte for byte, and "
      "optionally the flash map's areas as a flashrom layout file and as an FMAP");
  Sub->add_option("IMAGE", A->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF")->required();
  Sub->add_option("-o,--output", A->Output, "Layout file to write")->required()->type_name("LAYOUT.json");
  Sub->add_option("--flashrom", A->Flashrom,
                  "Also write the flash map's areas as flashrom layout lines (start:end name); not written when the "
                  "module finds no flash map table")
      ->type_name("FILE");
  Sub->add_option("--fmap", A->Fmap,
                  "Also write the flash map as an FMAP (coreboot's and ChromeOS's flash layout, for dump_fmap, "
                  "flashrom --fmap-file and fwupd); entries no FMAP can hold are left out with a warning; not "
                  "written when the module finds no flash map table")
      ->type_name("FILE");
  return Command{Sub, [A] { return Layout(*A); }};
}

}  // namespace portolan::cli
