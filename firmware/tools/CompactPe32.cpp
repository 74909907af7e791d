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
#include <fstream>
#include <string>

#include "files/RegularFile.h"
#include "image/Pe32Image.h"

using namespace portolan::image;

namespace {

// A firmware file's 24-bit size bounds the image it can carry.
constexpr std::uint64_t kMaxImage = 0xFFFFFF;

Bytes ReadImage(const std::string &Path) {
  const portolan::host::RegularFile File = portolan::host::RegularFile::Open(Path);
  if (File.Size() > kMaxImage) {
    throw BuildError(Path + ": " + std::to_string(File.Size()) + " bytes, more than a firmware file can hold");
  }
  return File.ReadAll();
}

void WriteFile(const std::string &Path, const Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  Out.close();
  if (!Out) {
    std::remove(Path.c_str());  // no half-written image left for a later step to take
    throw BuildError(Path + ": cannot be written");
  }
}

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

    const Bytes Linked = ReadImage(Input);
    const Bytes Compact = CompactPe32Headers(Linked, Input);
    RequirePeimImage(ParsePe32(Compact, Output), Output);
    WriteFile(Output, Compact);
  } catch (const std::exception &E) {  // BuildError, FileError: already "where: what"
    std::fprintf(stderr, "portolan_compact_pe32: %s\n", E.what());
    return 2;
  }
  return 0;
}
