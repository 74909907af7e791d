// SPDX-License-Identifier: Apache-2.0
// portolan ovmf [IMAGE]: the module under a real PEI core, OVMF's, on the
// user's own image, and what it published, printed as run prints its own.
#include <fstream>
#include <iostream>
#include <memory>

#include "Cli.h"
#include "boot/BootImage.h"
#include "boot/Qemu.h"
#include "boot/ReportLine.h"
#include "edit/EditError.h"
#include "edit/ImageMachine.h"
#include "edit/VolumeTree.h"
#include "files/RegularFile.h"
#include "flash/FlashWindow.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "ovmf/Compare.h"
#include "ovmf/OvmfBoot.h"
#include "ovmf/OvmfBuild.h"
#include "ovmf/OvmfFlash.h"
#include "run/ReportOut.h"
#include "run/TargetPool.h"
#include "text/HexText.h"

namespace portolan::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct OvmfArgs {
  std::string Image, Code, Vars, Arch, Peim, Timeout, Keep, Qemu;
  std::vector<std::string> Areas, Gets;
  bool PreMemory = false, OvmfFlash = false, Json = false, AllPool = false, Compare = false;
};

image::Bytes ReadUnit(const std::string &Path, const ovmf::OvmfBuild &Build, bool Given) {
  if (!Given && !fs::exists(Path)) {
    throw UsageError(Path + " missing: " + Build.Name + " is not installed (Debian package " + Build.Package +
                     "; scripts/deps.sh " + Build.Package + " installs it), or give --code and --vars");
  }
  const host::RegularFile File = host::RegularFile::Open(Path);
  if (File.Size() > (16u << 20)) throw UsageError(Path + ": larger than 16 MiB, the most flash QEMU maps");
  return File.ReadAll();
}

// The architecture whose PEI core CODE holds: the machine of the images in its PEIFV.
std::optional<run::Arch> PeiArchOf(const image::Bytes &Code, const std::string &Name) {
  try {
    const edit::ImageVolumes Found = edit::FindVolumes(Code);
    const edit::VolumeRef &Ref = edit::SelectVolume(Found, ovmf::kPeiFvName);
    const image::Bytes Volume = edit::ReadVolume(Code, Ref);
    const auto Machine = edit::VolumeMachine(Volume, edit::ReadVolumeFiles(Volume, Ref.Where));
    if (Machine == image::kPe32MachineI386) return run::Arch::Ia32;
    if (Machine == image::kPe32MachineX64) return run::Arch::X64;
    throw UsageError(Name + ": the images in OVMF's PEI volume are for " +
                     (Machine ? edit::MachineText(*Machine) : std::string("no one machine")) +
                     ", neither IA-32 nor x64");
  } catch (const edit::EditError &E) {
    throw UsageError(Name + ": " + E.what());
  }
}

// A firmware file of the firmware build: Given, else found where installed or built.
std::string FirmwarePath(const std::string &Given, const std::string &Name) {
  if (!Given.empty()) return Given;
  std::string Looked;
  for (const fs::path &Dir : boot::FirmwareSearchDirs()) {
    if (fs::exists(Dir / Name)) return (Dir / Name).string();
    Looked += (Looked.empty() ? "" : ", ") + Dir.string();
  }
  throw UsageError(Name + " not found (looked in " + Looked +
                   "; the firmware build writes it, cmake --install puts it under share/portolan/firmware)");
}

void WriteFile(const fs::path &Path, std::span<const std::uint8_t> Bytes) { WriteOutput(Path.string(), Bytes); }

ordered_json OvmfJson(const ovmf::OvmfBuild &Build, const OvmfArgs &A, const std::string &Code, const std::string &Vars,
                      const std::string &Peim, const std::string &Observer, const ovmf::OvmfFlash &Flash,
                      const std::vector<std::string> &Unseen) {
  ordered_json J;
  J["build"] = Build.Name;
  J["code"] = Code;
  J["vars"] = Vars;
  J["flash"] = {{"base", text::HexText(Flash.Base(), 8)}, {"size", Flash.Size()}};
  J["pre_memory"] = A.PreMemory;
  ordered_json Files = ordered_json::array();
  for (const edit::InsertedFile &F : Flash.Inserted.Files) {
    Files.push_back({{"source", F.Source},
                     {"address", text::HexText(F.Address)},
                     {"pe32", F.Pe32Address ? ordered_json(text::HexText(*F.Pe32Address)) : ordered_json(nullptr)}});
  }
  J["peim"] = Peim;
  J["observer"] = Observer;
  J["files"] = Files;
  J["unseen"] = Unseen;
  return J;
}

// The firmware booted, and what of the image the real core cannot see.
void PrintFirmware(std::ostream &Out, const ovmf::OvmfBuild &Build, const std::string &Code, const std::string &Vars,
                   const ovmf::OvmfFlash &Flash, std::uint32_t OvmfBase, bool PreMemory,
                   const std::vector<std::string> &Unseen) {
  Out << "firmware     " << Build.Name << ": " << Code << " and " << Vars << " from " << text::HexText(OvmfBase, 8)
      << ", the processor's flash " << text::HexText(Flash.Base(), 8) << "-0xFFFFFFFF\n";
  for (const edit::InsertedFile &F : Flash.Inserted.Files) {
    Out << "in PEIFV     " << F.Source << " at " << text::HexText(F.Address, 8)
        << (F.Pe32Address ? ", its image at " + text::HexText(*F.Pe32Address, 8) : std::string()) << "\n";
  }
  Out << "dispatched   "
      << (PreMemory ? "before memory, listed in PEIFV's apriori file, executing in place"
                    : "after memory, loaded into RAM by the core")
      << "\n";
  for (const std::string &N : Unseen) Out << "not seen     " << N << "\n";
}

void PrintCompare(std::ostream &Out, const ovmf::Comparison &C, run::Arch Target) {
  Out << "\nCompared with portolan run on the same flash (the core's boot volume, HOB lengths rounded to 8, "
      << run::ArchName(Target) << " pool sizes):\n";
  if (!C.Agreed.empty()) {
    Out << "  agree:";
    for (std::size_t I = 0; I < C.Agreed.size(); ++I) Out << (I == 0 ? " " : "; ") << C.Agreed[I];
    Out << "\n";
  }
  for (const std::string &D : C.Differences) Out << "  differs: " << D << "\n";
  if (C.Differences.empty()) Out << "  no difference\n";
}

// The OVMF build and its two units: the CODE unit decides the architecture
// when it is given, since a core runs only PEIMs of its own machine.
struct OvmfUnits {
  const ovmf::OvmfBuild *Build = nullptr;
  std::string CodeName, VarsName;
  image::Bytes Code, Vars;
};

OvmfUnits ChooseUnits(const OvmfArgs &A) {
  std::optional<run::Arch> Target;
  if (!A.Arch.empty()) {
    Target = run::ArchFromName(A.Arch);
    if (!Target) throw UsageError("--arch: " + A.Arch + " is neither ia32 nor x64");
  }
  OvmfUnits U;
  if (!A.Code.empty()) {
    U.Code = ReadUnit(A.Code, ovmf::OvmfFor(Target.value_or(run::Arch::Ia32)), true);
    const run::Arch Pei = *PeiArchOf(U.Code, A.Code);
    if (Target && *Target != Pei) {
      throw UsageError("--arch " + A.Arch + ": " + A.Code + " runs its PEI as " + run::ArchName(Pei));
    }
    Target = Pei;
  }
  U.Build = &ovmf::OvmfFor(Target.value_or(run::Arch::Ia32));
  U.CodeName = A.Code.empty() ? U.Build->Code : A.Code;
  U.VarsName = A.Vars.empty() ? U.Build->Vars : A.Vars;
  if (A.Code.empty()) U.Code = ReadUnit(U.CodeName, *U.Build, false);
  U.Vars = ReadUnit(U.VarsName, *U.Build, !A.Vars.empty());
  return U;
}

// The image whose flash map the module reads: IMAGE, the sample, or none
// with --ovmf-flash.
image::Bytes ImageToBoot(const OvmfArgs &A) {
  image::Bytes Image;
  if (A.OvmfFlash) return Image;
  if (A.Image.empty()) {
    const auto S = SampleImage();
    Image.assign(S.begin(), S.end());
  } else {
    const host::FlashWindow W = host::FlashWindow::FromFile(A.Image);
    Image.assign(W.Bytes().begin(), W.Bytes().end());
  }
  return Image;
}

// Where the units and QEMU's logs go: --keep's folder, else a temporary one.
fs::path WorkFolder(const OvmfArgs &A, std::optional<boot::WorkDir> &Temporary) {
  fs::path Work = A.Keep;
  if (Work.empty()) {
    Temporary.emplace("portolan-ovmf");
    Work = Temporary->Path();
    if (Work.empty()) throw UsageError("cannot make a temporary folder");
  } else {
    std::error_code Ec;
    fs::create_directories(Work, Ec);
    if (!fs::is_directory(Work)) throw UsageError(A.Keep + ": cannot be made as a folder");
  }
  return Work;
}

ordered_json CompareJson(const ovmf::Comparison &Compared) {
  const run::RunReport &H = Compared.Host;
  return {{"agree", Compared.Differences.empty()},
          {"agreed", Compared.Agreed},
          {"differences", Compared.Differences},
          {"host",
           {{"status", host::StatusHex(H.Status)},
            {"status_name", host::StatusName(H.Status)},
            {"boot_mode_after", H.BootModeAfter},
            {"ppis", H.Ppis.size()},
            {"module_hobs", Compared.ModuleHobs},
            {"stage", run::StageName(H.Found.FoundBy)}}}};
}

int Ovmf(CLI::App &Sub, const OvmfArgs &A) {
  std::vector<run::Query> Queries = QueriesInOrder(Sub, A.Areas, A.Gets);
  if (A.OvmfFlash && !A.Image.empty()) {
    throw UsageError("--ovmf-flash boots OVMF's own flash: give no IMAGE with it");
  }
  const OvmfUnits Units = ChooseUnits(A);
  const ovmf::OvmfBuild &Build = *Units.Build;
  const std::string &CodeName = Units.CodeName;
  const std::string &VarsName = Units.VarsName;
  const std::string PeimName = FirmwarePath(A.Peim, ovmf::PeimFileName(Build));
  const std::string ObserverName = FirmwarePath("", ovmf::ObserverFileName(Build));
  const edit::InsertInput Peim = FirmwareInput(PeimName, ReadFirmwareFile(PeimName), std::nullopt);
  const edit::InsertInput Observer = FirmwareInput(ObserverName, ReadFirmwareFile(ObserverName), std::nullopt);
  const unsigned Timeout = ParseTimeout(A.Timeout);
  const std::string Qemu = QemuProgram(A.Qemu, Build.Qemu);
  if (!boot::CanRun(Qemu)) throw UsageError(boot::QemuNotFound(Qemu));

  const image::Bytes Image = ImageToBoot(A);
  const std::string ImageName = A.OvmfFlash ? "OVMF's own flash" : A.Image.empty() ? "sample" : A.Image;
  const ovmf::OvmfFlash Flash =
      ovmf::MakeOvmfFlash(Image, {Units.Code, Units.Vars, CodeName, VarsName}, {Peim, Observer, Queries, A.PreMemory});
  const std::uint32_t OvmfBase = static_cast<std::uint32_t>(0x100000000ULL - Units.Code.size() - Units.Vars.size());
  std::vector<std::string> Unseen;
  if (!Image.empty()) Unseen = ovmf::UnseenUnderOvmf(Image, ImageName, OvmfBase, Build.Name);
  // Said before the boot, which takes seconds: the text's first lines, or
  // with --json what the real core cannot see, on stderr.
  if (A.Json) {
    for (const std::string &N : Unseen) std::cerr << "portolan ovmf: not seen by the real core: " << N << "\n";
  } else {
    PrintFirmware(std::cout, Build, CodeName, VarsName, Flash, OvmfBase, A.PreMemory, Unseen);
    std::cout.flush();
  }

  std::optional<boot::WorkDir> Temporary;
  const fs::path Work = WorkFolder(A, Temporary);
  const image::Bytes Whole = Flash.Whole();
  if (!A.Keep.empty()) WriteFile(Work / "flash.img", Whole);
  WriteFile(Work / "code.fd", Flash.Code);
  WriteFile(Work / "vars.fd", Flash.Vars);
  std::string Line;
  try {
    Line = ovmf::BootToObserver(Build, {Work / "code.fd", Work / "vars.fd", Work / "debugcon.txt", Work / "qemu.log"},
                                Flash.Size(), {Qemu, Timeout});
  } catch (const ovmf::OvmfError &E) {
    throw UsageError(ImageName + ": " + E.what());
  }

  std::optional<ovmf::Comparison> Compared;
  run::RunReport Real = boot::ReadReportLine(Line, std::string(Build.Name) + "'s PEI core", ImageName);
  Real.ImageName = A.OvmfFlash ? ImageName : ImageName + " under " + Build.Name + "'s units";
  Real.Target = Build.Target;
  if (A.Compare) {
    Compared = ovmf::CompareWithHost(Real, Whole, Queries, Build.Target);
  }
  // Where the module found its table, for the explanation: the host's
  // search on the same flash from the core's boot volume.
  run::RunOptions Locate;
  Locate.BootFv = Real.BootFv;
  const std::optional<std::uint32_t> FlashMap =
      Compared ? Compared->Host.Found.FlashMap : run::RunImage(Whole, Locate, ImageName).Found.FlashMap;
  boot::ExplainFromFlash(Real, host::FlashWindow::FromBuffer(Whole, ImageName), FlashMap);

  if (A.Json) {
    ordered_json J = run::ReportJson(Real, A.AllPool);
    J["ovmf"] = OvmfJson(Build, A, CodeName, VarsName, PeimName, ObserverName, Flash, Unseen);
    if (Compared) J["compare"] = CompareJson(*Compared);
    std::cout << J.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  } else {
    std::cout << run::ReportText(Real, false, A.AllPool);
    if (Compared) PrintCompare(std::cout, *Compared, Build.Target);
  }
  if (Compared && !Compared->Differences.empty()) return 1;
  return Real.Firmware->StatusKnown && EFI_ERROR(Real.Status) ? 1 : 0;
}

}  // namespace

Command AddOvmfCommand(CLI::App &App) {
  auto A = std::make_shared<OvmfArgs>();
  CLI::App *Sub = App.add_subcommand(
      "ovmf",
      "Boot IMAGE (default: the built-in sample) under OVMF's own PEI core with the module and an observer in its "
      "PEI volume, and print what the module published as run prints its own; exit 0 when the observer reported, 1 "
      "when the entry is known to have failed or --compare finds a difference, 2 when nothing booted");
  Sub->add_option("IMAGE", A->Image,
                  "Flash image mapped so that its last byte is at 0xFFFFFFFF; OVMF's units take its top");
  Sub->add_option("--area", A->Areas, "After the entry, FindAreaEntries(TYPE), as run --area makes it; repeatable")
      ->type_name("TYPE")
      ->expected(1)
      ->take_all();
  Sub->add_option("--get", A->Gets, "After the entry, GetConfigValue(NAME), as run --get makes it; repeatable")
      ->type_name("NAME[:SIZE[:null]]")
      ->expected(1)
      ->take_all();
  Sub->add_flag("--pre-memory", A->PreMemory,
                "List the module in PEIFV's apriori file: dispatched before memory, executing in place");
  Sub->add_option("--arch", A->Arch,
                  "ia32 (OVMF32_CODE_4M.secboot.fd, portolan.ffs; the default) or x64 (OVMF_CODE.fd, "
                  "portolan-x64.ffs); with --code, that unit's PEI decides")
      ->type_name("ia32|x64");
  Sub->add_option("--code", A->Code, "OVMF's CODE unit (default: the Debian-installed one of the architecture)")
      ->type_name("FILE");
  Sub->add_option("--vars", A->Vars, "OVMF's VARS unit (default: the Debian-installed one of the architecture)")
      ->type_name("FILE");
  Sub->add_option("--peim", A->Peim, "The module's firmware file or PE32 image (default: the installed one)")
      ->type_name("FILE.ffs");
  Sub->add_flag("--ovmf-flash", A->OvmfFlash, "Boot OVMF's own flash, with no image below its units");
  Sub->add_flag("--compare", A->Compare,
                "Also run the host's prediction on the same flash and print the differences; exit 1 on any");
  Sub->add_option("--timeout", A->Timeout, "Give up after this many seconds without the observer's line (default 60)")
      ->type_name("SECONDS");
  Sub->add_option("--qemu", A->Qemu, "QEMU program (default $QEMU, else qemu-system-i386 or qemu-system-x86_64)")
      ->type_name("PROGRAM");
  Sub->add_option("--keep", A->Keep,
                  "Leave the firmware booted and QEMU's output in DIR: code.fd, vars.fd, flash.img (what the "
                  "processor saw), debugcon.txt, qemu.log")
      ->type_name("DIR");
  Sub->add_flag("--json", A->Json, "Print the report as one JSON object, with the keys of run --json");
  Sub->add_flag("--all-pool", A->AllPool, "List every memory pool HOB one by one, as run --all-pool does");
  return Command{Sub, [Sub, A] { return Ovmf(*Sub, *A); }};
}

}  // namespace portolan::cli
