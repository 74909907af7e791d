// SPDX-License-Identifier: Apache-2.0
// portolan run [IMAGE]: the module's entry once, under the emulated Foundation.
#include <fstream>
#include <iostream>
#include <memory>

#include "Cli.h"
#include "flash/FirmwareWindow.h"
#include "flash/FlashWindow.h"
#include "query/QuerySyntax.h"
#include "run/ReportOut.h"
#include "run/Run.h"
#include "run/TargetPool.h"
#include "text/HexText.h"

// GCC 12 warns about the u16string inside a moved std::variant<..., GetQuery>
// that it cannot see initialised; the variant is always constructed whole.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace portolan::cli {
namespace {

struct RunArgs {
  std::string Image;
  std::string FlashBase, BootFv, BootMode, Heap, HobFill, Arch;
  bool RoundHobLengths = false;
  std::vector<std::string> Fails, Areas, Gets;
  bool Json = false;
  bool Calls = false;
  bool AllPool = false;
};

int Run(CLI::App &Sub, const RunArgs &A) {
  run::RunOptions O;
  O.FlashBase = ParseFlashBase(A.FlashBase);
  if (!A.BootFv.empty()) O.BootFv = static_cast<std::uint32_t>(ParseNumber(A.BootFv, 32, "--boot-fv"));
  if (!A.BootMode.empty()) O.BootMode = static_cast<EFI_BOOT_MODE>(ParseNumber(A.BootMode, 32, "--boot-mode"));
  if (!A.Heap.empty()) {
    O.HeapSize = ParseNumber(A.Heap, 32, "--heap");
    if (O.HeapSize < 4096 || O.HeapSize > (256u << 20)) {
      throw UsageError("--heap: " + A.Heap + " is outside 4 KiB to 256 MiB");
    }
  }
  if (!A.HobFill.empty()) O.HobFill = static_cast<std::uint8_t>(ParseNumber(A.HobFill, 8, "--hob-fill"));
  O.RoundHobLengths = A.RoundHobLengths;
  if (!A.Arch.empty()) {
    const std::optional<run::Arch> Target = run::ArchFromName(A.Arch);
    if (!Target) throw UsageError("--arch: " + A.Arch + " is neither ia32 nor x64");
    O.Target = *Target;
  }
  for (const std::string &F : A.Fails) O.Faults.push_back(query::ParseFault(F));
  O.Queries = QueriesInOrder(Sub, A.Areas, A.Gets);

  run::RunReport Report;
  if (A.Image.empty()) {
    Report = run::RunImage(SampleImage(), O, "sample");
  } else {
    // Mapped once, read in place; its errors name the file.
    Report = run::RunImage(host::FlashWindow::FromFile(A.Image), O, A.Image);
  }

  if (A.Json) {
    std::cout
        << run::ReportJson(Report, A.AllPool).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  } else {
    std::cout << run::ReportText(Report, A.Calls, A.AllPool);
  }
  return EFI_ERROR(Report.Status) ? 1 : 0;
}

}  // namespace

std::vector<run::Query> QueriesInOrder(CLI::App &Sub, const std::vector<std::string> &Areas,
                                       const std::vector<std::string> &Gets) {
  std::vector<run::Query> Queries;
  // In the order they stand on the command line, --area and --get interleaved.
  std::size_t NextArea = 0, NextGet = 0;
  const CLI::Option *AreaOpt = Sub.get_option("--area");
  const CLI::Option *GetOpt = Sub.get_option("--get");
  for (const CLI::Option *Opt : Sub.parse_order()) {
    if (Opt == AreaOpt && NextArea < Areas.size()) {
      Queries.push_back(query::ParseAreaQuery(Areas[NextArea++]));
    } else if (Opt == GetOpt && NextGet < Gets.size()) {
      Queries.emplace_back(std::in_place_type<run::GetQuery>, query::ParseGetQuery(Gets[NextGet++]));
    }
  }
  return Queries;
}

Command AddRunCommand(CLI::App &App) {
  auto Args = std::make_shared<RunArgs>();
  CLI::App *Sub = App.add_subcommand("run",
                                     "Run the module's entry once on IMAGE (default: the built-in sample) "
                                     "under the emulated PEI Foundation, then query its PPIs");
  Sub->add_option("IMAGE", Args->Image, "Flash image, mapped so that its last byte is at 0xFFFFFFFF");
  Sub->add_option("--flash-base", Args->FlashBase,
                  "Lowest address the module can read: the window is [ADDR, 4 GiB) within the image (default " +
                      text::HexText(host::FirmwareFlashBase(), 8) + ", the IA-32 build's)")
      ->type_name("ADDR");
  Sub->add_option("--boot-fv", Args->BootFv,
                  "What FfsFindNextVolume answers (default: the volume that reaches the window's top, else the "
                  "highest volume at a 64 KiB boundary)")
      ->type_name("ADDR");
  Sub->add_option("--boot-mode", Args->BootMode, "Boot mode before the entry (default 0)")->type_name("N");
  Sub->add_option("--heap", Args->Heap, "Foundation heap for HOBs and pool (default 256K)")->type_name("SIZE");
  Sub->add_option("--hob-fill", Args->HobFill, "Byte that fills each new HOB after its header (default 0xA5)")
      ->type_name("BYTE");
  Sub->add_flag("--round-hob-lengths", Args->RoundHobLengths, "Round CreateHob lengths up to a multiple of 8");
  Sub->add_option("--arch", Args->Arch,
                  "Whose pool requests to report: ia32 (portolan.efi, the default) or x64 (portolan-x64.efi)")
      ->type_name("ia32|x64");
  Sub->add_option("--fail", Args->Fails,
                  "Make the Nth call of CreateHob, AllocatePool, InstallPpi, SetBootMode or FfsFindNextVolume "
                  "fail (default EFI_OUT_OF_RESOURCES); repeatable")
      ->type_name("SERVICE:N[:STATUS]")
      ->expected(1)
      ->take_all();
  Sub->add_option("--area", Args->Areas,
                  "After the entry, FindAreaEntries(TYPE) through the flash map PPI, with a null NumEntries "
                  "(:null) or a null Entries (:null-entries) if asked; repeatable")
      ->type_name("TYPE[:null|:null-entries]")
      ->expected(1)
      ->take_all();
  Sub->add_option("--get", Args->Gets,
                  "After the entry, GetConfigValue(NAME) through the configuration PPI: one call with a SIZE-byte "
                  "buffer (or a null one with :null), or without SIZE a size query and then the read; repeatable")
      ->type_name("NAME[:SIZE[:null]]")
      ->expected(1)
      ->take_all();
  Sub->add_flag("--json", Args->Json, "Print the report as one JSON object");
  Sub->add_flag("--calls", Args->Calls, "List every service call in the text report");
  Sub->add_flag("--all-pool", Args->AllPool,
                "List every memory pool HOB and every AllocatePool call one by one, instead of one entry per run "
                "with its count and bytes");
  return Command{Sub, [Sub, Args] { return Run(*Sub, *Args); }};
}

}  // namespace portolan::cli
