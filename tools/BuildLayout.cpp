// SPDX-License-Identifier: Apache-2.0
// portolan-build-layout LAYOUT IMAGE: the first build stage, which writes the
// built-in sample image (and any other layout the build needs) before the
// portolan command that embeds it is linked.
#include <cstdio>

#include "layout/Layout.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: portolan-build-layout LAYOUT IMAGE\n");
    return 2;
  }
  try {
    portolan::layout::BuildLayoutFile(argv[1]).Save(argv[2]);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "portolan-build-layout: %s\n", E.what());
    return 1;
  }
  return 0;
}
