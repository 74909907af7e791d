// SPDX-License-Identifier: Apache-2.0
// Wraps the IA-32 PEIM into its firmware file: portolan.efi -> portolan.ffs.
// The image is checked (i386 PE32 boot service driver that can execute in
// place) but not rebased: that happens when the file is placed into a volume.
// Its PE32 section lies on the image's SectionAlignment from the file's data,
// and the file's data-alignment attribute makes volume tools keep it there.
// The file is written for erase polarity 1, the polarity of this project's
// volumes. Bad input (arguments, a missing, non-regular, oversized or
// malformed image, an unwritable output) is one line naming what and where,
// exit 2, and no output file.
//
// Usage: portolan_make_peim_ffs IMAGE.efi -o FILE.ffs [--name GUID]
#include <cstdio>
#include <string>

#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "tools/ToolFiles.h"

using namespace portolan::image;

namespace {

int Usage(const char *Problem) {
  std::fprintf(stderr,
               "portolan_make_peim_ffs: %s\nusage: portolan_make_peim_ffs IMAGE.efi -o FILE.ffs [--name GUID]\n",
               Problem);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  portolan::tools::ToolLine Line;
  const std::string Problem =
      portolan::tools::ParseToolLine(argc, argv, {"--name"}, "an input image and -o FILE are required", Line);
  if (!Problem.empty()) return Usage(Problem.c_str());
  const std::string &Input = Line.Input, &Output = Line.Output;
  try {
    const auto Named = Line.Options.find("--name");
    const EFI_GUID Name =
        Named == Line.Options.end() ? portolan::guid::kPeimFileGuid : portolan::guid::ParseGuid(Named->second);
    const Bytes Pe32 = portolan::tools::ReadFileImage(Input);
    RequirePeimImage(ParsePe32(Pe32, Input), Input);
    portolan::tools::WriteOutput(Output, FileBytes(PeimFile(Pe32, Name), /*ErasePolarity=*/true, Output));
  } catch (const std::exception &E) {  // BuildError, FileError, GuidTextError: already "where: what"
    std::fprintf(stderr, "portolan_make_peim_ffs: %s\n", E.what());
    return 2;
  }
  return 0;
}
