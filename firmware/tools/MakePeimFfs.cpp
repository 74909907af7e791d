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
#include "ToolFiles.h"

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
  std::string Input, Output;
  EFI_GUID Name = portolan::guid::kPeimFileGuid;
  try {
    for (int I = 1; I < argc; I++) {
      const std::string Arg = argv[I];
      if ((Arg == "-o" || Arg == "--name") && I + 1 >= argc) return Usage((Arg + " needs a value").c_str());
      if (Arg == "-o") {
        Output = argv[++I];
      } else if (Arg == "--name") {
        Name = portolan::guid::ParseGuid(argv[++I]);
      } else if (!Arg.empty() && Arg[0] == '-') {
        return Usage(("unknown option " + Arg).c_str());
      } else if (Input.empty()) {
        Input = Arg;
      } else {
        return Usage(("more than one input: " + Input + " and " + Arg).c_str());
      }
    }
    if (Input.empty() || Output.empty()) return Usage("an input image and -o FILE are required");

    const Bytes Pe32 = portolan::tools::ReadFileImage(Input);
    RequirePeimImage(ParsePe32(Pe32, Input), Input);
    portolan::tools::WriteOutput(Output, FileBytes(PeimFile(Pe32, Name), /*ErasePolarity=*/true, Output));
  } catch (const std::exception &E) {  // BuildError, FileError, GuidTextError: already "where: what"
    std::fprintf(stderr, "portolan_make_peim_ffs: %s\n", E.what());
    return 2;
  }
  return 0;
}
