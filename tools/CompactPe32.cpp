// SPDX-License-Identifier: Apache-2.0
// Gives a linked IA-32 PEIM the smallest headers its format allows, after the
// link: lld writes an MS-DOS stub program, sixteen data directories and room
// for a section header more than it uses, 192 bytes of portolan.efi's 512. The
// sections move down with every address that refers to them (CompactPe32Headers
// in host/image/Pe32Compact.h), so the image still executes in place and rebases.
// The base relocation table, rewritten, goes at the end of the section before
// its own, whose header goes too: loaders find the table by its data directory.
// Bad input (arguments, a missing, non-regular, oversized or malformed image,
// one it cannot move, an unwritable output) is one line naming what and where,
// exit 2, and no output file.
//
// Usage: portolan_compact_pe32 LINKED.efi -o IMAGE.efi
#include <cstdio>
#include <string>

#include "image/Pe32Compact.h"
#include "image/Pe32Image.h"
#include "tools/ToolFiles.h"

using namespace portolan::image;

namespace {

int Usage(const char *Problem) {
  std::fprintf(stderr, "portolan_compact_pe32: %s\nusage: portolan_compact_pe32 LINKED.efi -o IMAGE.efi\n", Problem);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  portolan::tools::ToolLine Line;
  const std::string Problem =
      portolan::tools::ParseToolLine(argc, argv, {}, "an input image and -o IMAGE are required", Line);
  if (!Problem.empty()) return Usage(Problem.c_str());
  const std::string &Input = Line.Input, &Output = Line.Output;
  try {
    const Bytes Linked = portolan::tools::ReadFileImage(Input);
    const Bytes Compact = CompactPe32Headers(Linked, Input, Pe32TablePlacement::InSectionBefore);
    RequirePeimImage(ParsePe32(Compact, Output), Output);
    portolan::tools::WriteOutput(Output, Compact);
  } catch (const std::exception &E) {  // BuildError, FileError: already "where: what"
    std::fprintf(stderr, "portolan_compact_pe32: %s\n", E.what());
    return 2;
  }
  return 0;
}
