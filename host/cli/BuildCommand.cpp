// SPDX-License-Identifier: Apache-2.0
// portolan build LAYOUT -o IMAGE, and portolan sample -o IMAGE.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "layout/Layout.h"

namespace portolan::cli {
Command AddBuildCommand(CLI::App &App) {
  struct Args {
    std::string Layout, Output;
  };
  auto A = std::make_shared<Args>();
  CLI::App *Sub =
      App.add_subcommand("build", "Write the flash image that a layout file (JSON, docs/LAYOUT.md) describes");
  Sub->add_option("LAYOUT", A->Layout, "Layout file")->required();
  Sub->add_option("-o,--output", A->Output, "Image file to write")->required()->type_name("IMAGE");
  return Command{Sub, [A] {
                   std::vector<std::string> Notes;
                   const image::Bytes Bytes = layout::BuildLayoutFile(A->Layout, &Notes).Build();
                   WriteOutput(A->Output, Bytes);
                   for (const std::string &N : Notes) std::cerr << "warning: " << A->Layout << ": " << N << "\n";
                   return 0;
                 }};
}

Command AddSampleCommand(CLI::App &App) {
  auto Output = std::make_shared<std::string>();
  CLI::App *Sub = App.add_subcommand("sample", "Write the built-in sample image (examples/sample-layout.json)");
  Sub->add_option("-o,--output", *Output, "Image file to write")->required()->type_name("IMAGE");
  return Command{Sub, [Output] {
                   WriteOutput(*Output, SampleImage());
                   return 0;
                 }};
}

}  // namespace portolan::cli
