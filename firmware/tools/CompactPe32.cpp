// Gives a linked IA-32 PEIM the smallest headers its format allows, after the
// link: lld writes an MS-DOS stub program, sixteen data directories and room
// for a section header more than it uses, 192 bytes of portolan.efi's 512. The
// sections move down with every address that refers to them (CompactPe32Headers
// in host/image/Pe32Image.h), so the image still executes in place and rebases.
// Bad input (arguments, a missing, non-regular, oversized or malformed image,
// one it cannot move, an unwritable output) is one line naming what and where,
// exit 2, and no output file.
//
// Usage: portolan_compact_pe32 LINKED.efi -o IMAGE.efi
#include <cstdio>
#include <string>

#include "image/Pe32Image.h"
#include "ToolFiles.h"

using namespace portolan::image;

namespace {

int Usage(const char *Problem) {
  std::fprintf(stderr, "portolan_compact_pe32: %s\nusage: portolan_compact_pe32 LINKED.efi -o IMAGE.efi\n", Problem);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string Input, Output;
  try {
    for (int I = 1; I < argc; I++) {
      const std::string Arg = argv[I];
      if (Arg == "-o") {
        if (I + 1 >= argc) return Usage("-o needs a value");
        Output = argv[++I];
      } else if (!Arg.empty() && Arg[0] == '-') {
        return Usage(("unknown option " + Arg).c_str());
      } else if (Input.empty()) {
        Input = Arg;
      } else {
        return Usage(("more than one input: " + Input + " and " + Arg).c_str());
      }
    }
    if (Input.empty() || Output.empty()) return Usage("an input image and -o IMAGE are required");

    const Bytes Linked = portolan::tools::ReadFileImage(Input);
    const Bytes Compact = CompactPe32Headers(Linked, Input);
    RequirePeimImage(ParsePe32(Compact, Output), Output);
    portolan::tools::WriteOutput(Output, Compact);
  } catch (const std::exception &E) {  // BuildError, FileError: already "where: what"
    std::fprintf(stderr, "portolan_compact_pe32: %s\n", E.what());
    return 2;
  }
  return 0;
}
