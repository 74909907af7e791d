// The query file of a built image, as a firmware file of its own: what the
// observer PEIM asks through Portolan's PPIs when the image's boot volume is
// not the one that boots (scripts/boot-ovmf.sh puts it into OVMF's PEI volume).
// An image without a query file gives a query file that asks nothing.
//
// Usage: portolan_query_ffs IMAGE -o FILE.ffs

#include <cstdio>
#include <string>

#include "boot/BootImage.h"
#include "run/Run.h"
#include "ToolFiles.h"

using namespace portolan;

namespace {

int Usage(const std::string &Problem) {
  std::fprintf(stderr, "portolan_query_ffs: %s (usage: portolan_query_ffs IMAGE -o FILE.ffs)\n", Problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  tools::ToolLine Line;
  const std::string Problem = tools::ParseToolLine(argc, argv, {}, "an input image and -o FILE are required", Line);
  if (!Problem.empty()) return Usage(Problem);
  const std::string &Input = Line.Input, &Output = Line.Output;
  try {
    const image::Bytes Image = tools::ReadFlashImage(Input);
    tools::WriteOutput(Output,
                       image::FileBytes(boot::BootQueryFile(boot::ReadBootQueries(Image, Input)), true, Output));
  } catch (const std::exception &E) {
    std::fprintf(stderr, "portolan_query_ffs: %s\n", E.what());
    return 2;
  }
  return 0;
}
