// SPDX-License-Identifier: Apache-2.0
// portolan insert IMAGE FILE... --volume VOL -o OUT: firmware files added to
// a volume of an existing image, also one nested in an LZMA section.
#include <iostream>
#include <memory>

#include "Cli.h"
#include "edit/EditError.h"
#include "edit/Insert.h"
#include "edit/VolumeFiles.h"
#include "files/LooksLike.h"
#include "files/RegularFile.h"
#include "flash/FlashWindow.h"
#include "guid/KnownGuids.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

// Adds firmware files to one volume of an image held in memory and writes the result to another
// path. Insert copies the image, ReadInputs turns each path into an InsertInput, edit::InsertFiles
// changes the copy, and the report it returns supplies the printed summary. The output is opened
// only after all of that has succeeded. Reading inputs, parsing GUIDs and writing images are also
// exported through Cli.h, so changes to those helpers reach other editing subcommands.
constexpr std::size_t kMaxInput = 16u << 20;

// Names pairs with the PE32 inputs alone, in their order, and not with Files index by index.
struct InsertArgs {
  std::string Image, Output, Volume, RunBase;
  std::vector<std::string> Files, Names;
  bool Apriori = false;
};

// A regular file of at most 16 MiB, read whole.
image::Bytes ReadInput(const std::string &Path) {
  const host::RegularFile File = host::RegularFile::Open(Path);
  if (File.Size() == 0 || File.Size() > kMaxInput) {
    throw UsageError(Path + ": size " + std::to_string(File.Size()) + " bytes is not between 1 byte and 16 MiB");
  }
  return File.ReadAll();
}

// The length test comes first because a one-byte input has no Data[1]. This only picks the route;
// ParsePe32 does the real parsing later.
bool IsPe32(const image::Bytes &Data) { return Data.size() >= 2 && Data[0] == 'M' && Data[1] == 'Z'; }

// Two passes are needed: whether a missing name is acceptable depends on how many PE32 inputs
// there are in total, which is known only after all files have been read.
std::vector<edit::InsertInput> ReadInputs(const InsertArgs &A) {
  std::size_t Pe32Count = 0;
  std::vector<image::Bytes> Data;
  for (const std::string &Path : A.Files) {
    Data.push_back(ReadInput(Path));
    if (IsPe32(Data.back())) ++Pe32Count;
  }
  if (A.Names.size() > Pe32Count) {
    throw UsageError("--name: " + std::to_string(A.Names.size()) + " names for " + std::to_string(Pe32Count) +
                     " PE32 inputs (an .ffs carries its own name)");
  }
  std::vector<edit::InsertInput> Inputs;
  std::size_t NextName = 0;
  for (std::size_t I = 0; I < A.Files.size(); ++I) {
    std::optional<EFI_GUID> Name;
    if (IsPe32(Data[I])) {
      // For a.ffs, b.efi and c.efi with two names, a.ffs is skipped, b.efi takes the first and
      // c.efi the second. A single PE32 input may go unnamed and gets the default GUID in
      // FirmwareInput; with several, the default could give two files the same name, so each needs
      // its own.
      if (NextName < A.Names.size()) {
        Name = ParseGuidArgument(A.Names[NextName++], "--name");
      } else if (Pe32Count > 1) {
        throw UsageError(A.Files[I] + ": a PE32 input needs a --name when there are several");
      }
    }
    Inputs.push_back(FirmwareInput(A.Files[I], Data[I], Name));
  }
  return Inputs;
}

int Insert(const InsertArgs &A) {
  edit::InsertOptions O;
  O.Volume = A.Volume;
  O.Apriori = A.Apriori;
  if (!A.RunBase.empty()) O.RunBase = static_cast<std::uint32_t>(ParseNumber(A.RunBase, 32, "--run-base"));
  const host::FlashWindow Window = host::FlashWindow::FromFile(A.Image);
  image::Bytes Image(Window.Bytes().begin(), Window.Bytes().end());
  const std::vector<edit::InsertInput> Inputs = ReadInputs(A);
  const edit::InsertReport Report = edit::InsertFiles(Image, Inputs, O);
  WriteOutput(A.Output, Image);

  using text::HexText;
  for (const edit::InsertedFile &F : Report.Files) {
    std::cout << F.Source << ": file " << guid::FormatGuid(F.Name) << " (type " << HexText(F.Type) << ", "
              << HexText(F.Size) << " bytes) at offset " << HexText(F.Offset) << " of " << Report.Volume << ", address "
              << HexText(F.Address);
    if (F.PadFile) std::cout << ", after a pad file of " << HexText(F.PadFile) << " bytes";
    if (F.Pe32Address) {
      std::cout << "; PE32 image rebased to " << HexText(*F.Pe32Address) << " (SectionAlignment "
                << HexText(F.Pe32Alignment) << ")";
    }
    if (F.PadSection) std::cout << ", a raw pad section of " << HexText(F.PadSection) << " bytes put before it";
    std::cout << "\n";
  }
  if (Report.InPadFile) std::cout << "the free space being too small, the files went into a pad file\n";
  if (!Report.Apriori.empty()) std::cout << "apriori file: " << Report.Apriori << "\n";
  std::cout << Report.Volume << ": executes at " << HexText(Report.RunBase) << ", free space "
            << HexText(Report.FreeBefore) << " -> " << HexText(Report.FreeAfter) << " bytes\n";
  return 0;
}

}  // namespace

// Puts the argument's name before the parser's message, so the user can tell which GUID was
// refused.
EFI_GUID ParseGuidArgument(const std::string &Text, const std::string &What) {
  try {
    return guid::ParseGuid(Text);
  } catch (const guid::GuidTextError &E) {
    throw UsageError(What + ": " + E.what());
  }
}

image::Bytes ReadFirmwareFile(const std::string &Path) { return ReadInput(Path); }

edit::InsertInput FirmwareInput(const std::string &Path, const image::Bytes &Data,
                                const std::optional<EFI_GUID> &Name) {
  edit::InsertInput In;
  In.Source = Path;
  if (IsPe32(Data)) {
    image::RequirePeimImage(image::ParsePe32(Data, Path), Path);
    In.File = image::PeimFile(Data, Name.value_or(guid::kPeimFileGuid));
  } else if (host::LooksLikeLayoutFile(std::span(Data).first(std::min(Data.size(), host::kLooksLikeBytes)))) {
    throw UsageError(Path +
                     ": looks like a layout file (JSON), not a firmware file (.ffs) or PE32 image; "
                     "portolan build LAYOUT -o IMAGE makes the image a layout describes");
  } else {
    In = edit::ReadFfsInput(Data, Path);
  }
  return In;
}

Command AddInsertCommand(CLI::App &App) {
  auto A = std::make_shared<InsertArgs>();
  CLI::App *Sub = App.add_subcommand(
      "insert",
      "Add firmware files (.ffs, or PE32 images made into PEIM files) to a volume of an existing image, "
      "also one inside an LZMA-compressed section");
  Sub->add_option("IMAGE", A->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF")->required();
  Sub->add_option("FILE", A->Files, "Firmware files (.ffs) or PE32 images, inserted in this order")->required();
  Sub->add_option("--volume", A->Volume,
                  "The volume: its flash address, or a GUID (the volume's own name from its extension header, or "
                  "the name of the firmware volume image file holding it)")
      ->required()
      ->type_name("ADDR|GUID");
  Sub->add_option("-o,--output", A->Output, "Image file to write")->required()->type_name("OUT");
  Sub->add_option("--run-base", A->RunBase,
                  "Address at which the volume executes (default: its flash address; needed for a volume that is "
                  "copied to RAM, such as OVMF's PEIFV at 0x820000)")
      ->type_name("ADDR");
  Sub->add_flag("--apriori", A->Apriori, "List the files in the volume's PEI apriori file (created when absent)");
  // A vector option would otherwise take the words that follow it too, including FILE arguments.
  // One value per --name prevents that, and take_all keeps repeated ones in the order that
  // ReadInputs relies on.
  Sub->add_option("--name", A->Names, "File name of a PE32 input, in order (default for one: Portolan's)")
      ->type_name("GUID")
      ->expected(1)
      ->take_all();
  return Command{Sub, [A] { return Insert(*A); }};
}

}  // namespace portolan::cli
