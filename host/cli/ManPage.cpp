// SPDX-License-Identifier: Apache-2.0
// The manual page, written from the command's own subcommands, options and
// their help texts, so that it cannot drift from them (the build installs its
// output). The sections that help has no words for are kept here.
#include <sstream>
#include <string_view>
#include <utility>

#include "Cli.h"

namespace portolan::cli {
namespace {

// Help, read in a checkout, names docs/X.md; the manual page, read where the
// package is installed, names the installed file.
#define kInstalledDocs "/usr/share/doc/portolan"
#define kInstalledSchemas "/usr/share/portolan/schemas"

std::string InstalledDocs(std::string Text) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {{"docs/schemas/", kInstalledSchemas "/"},
                                                                              {"docs/", kInstalledDocs "/"}};
  std::string Out;
  for (std::size_t At = 0; At < Text.size();) {
    bool Replaced = false;
    for (const auto &[From, To] : kPlaces) {
      if (Text.compare(At, From.size(), From) == 0) {
        Out += To;
        At += From.size();
        Replaced = true;
        break;
      }
    }
    if (!Replaced) Out += Text[At++];
  }
  return Out;
}

// Text made safe for roff: backslashes escaped, hyphens literal, no line
// taken for a request.
std::string Roff(const std::string &Text) {
  std::string Out;
  // True at the start because the text may itself open a line of the page.
  bool LineStart = true;
  for (char C : Text) {
    // \& has no width: it shows nothing in print but keeps the dot or quote from being the first
    // character, so ".efi" becomes "\&.efi".
    if (LineStart && (C == '.' || C == '\'')) Out += "\\&";
    if (C == '\\') {
      Out += "\\e";
    } else if (C == '-') {
      Out += "\\-";
    } else {
      Out += C;
    }
    LineStart = C == '\n';
  }
  return Out;
}

// Short names come before long ones, each with its own dashes: an option declared as "-o,--output"
// gives "-o, --output".
std::string OptionNames(const CLI::Option &O) {
  std::string Names;
  for (const std::string &S : O.get_snames()) Names += (Names.empty() ? "-" : ", -") + S;
  for (const std::string &L : O.get_lnames()) Names += (Names.empty() ? "--" : ", --") + L;
  return Names;
}

// Help flags are said once, for the command; a subcommand lists its own options.
void Options(std::ostringstream &S, const CLI::App &App, bool WithHelp) {
  for (const CLI::Option *O : App.get_options()) {
    if (O->get_group().empty()) continue;  // hidden
    if (!WithHelp && (O->check_lname("help") || O->check_lname("help-all"))) continue;
    const bool Positional = !O->nonpositional();
    S << ".TP\n\\fB" << Roff(Positional ? O->get_name() : OptionNames(*O)) << "\\fR";
    if (!Positional && O->get_expected_max() != 0) S << " \\fI" << Roff(O->get_type_name()) << "\\fR";
    S << "\n" << Roff(InstalledDocs(O->get_description())) << "\n";
  }
}

}  // namespace

std::string ManPage(CLI::App &App) {
  std::ostringstream S;
  S << ".TH PORTOLAN 1 \"\" \"" << Roff(VersionText()) << "\" \"User Commands\"\n"
    << ".SH NAME\nportolan \\- run, build, inspect, draw and boot flash images for the Portolan flash-map PEI module\n"
    << ".SH SYNOPSIS\n";
  for (const CLI::App *Sub : App.get_subcommands({})) {
    S << ".B portolan " << Sub->get_name() << "\n.RI [ options ]\n";
    for (const CLI::Option *O : Sub->get_options()) {
      if (!O->nonpositional())
        S << (O->get_required() ? ".I " : ".RI [ ") << Roff(O->get_name()) << (O->get_required() ? "\n" : " ]\n");
    }
    S << ".br\n";
  }
  S << ".B portolan\n.RB [ \\-\\-help | \\-\\-help\\-all | \\-\\-version ]\n"
    << ".SH DESCRIPTION\n"
    << Roff(App.get_description()) << "\n"
    << ".PP\nAn image is mapped so that its last byte is at 0xFFFFFFFF; its size must be a multiple of 4 KiB, at "
       "most 16 MiB. Numbers are decimal or 0x\\-hex, sizes may end in K/KiB or M/MiB.\n"
    << ".SH OPTIONS\n";
  Options(S, App, true);
  S << ".SH COMMANDS\n";
  for (const CLI::App *Sub : App.get_subcommands({})) {
    S << ".SS portolan " << Sub->get_name() << "\n" << Roff(InstalledDocs(Sub->get_description())) << "\n";
    Options(S, *Sub, false);
  }
  S << ".SH EXIT STATUS\n"
       ".TP\n0\nSuccess: the entry returned success (run, boot), no error\\-level finding (inspect), the file "
       "written.\n"
       ".TP\n1\nThe entry returned an error status (run, boot), or inspect found an error.\n"
       ".TP\n2\nBad invocation or unusable input (a missing, malformed or oversized file, a wrong argument), or an "
       "image that did not boot; one line on standard error names what is wrong and where.\n"
       ".SH ENVIRONMENT\n"
       ".TP\nPORTOLAN_FIRMWARE_DIR\nColon\\-separated folders where layouts find portolan.efi and "
       "portolan\\-boot.bin named by a relative path, before the firmware folder that is installed with portolan.\n"
       ".TP\nQEMU\nThe emulator portolan boot runs (default qemu\\-system\\-i386).\n"
       ".SH FILES\nUnder the installation prefix (/usr for the Debian package):\n"
       ".TP\n/usr/share/portolan/examples\nThe sample layouts; sample\\-boot\\-layout.json builds a bootable image.\n"
       ".TP\n/usr/share/portolan/firmware\nThe IA\\-32 and X64 PEIMs (portolan.efi, portolan.ffs, "
       "portolan\\-x64.efi, portolan\\-x64.ffs), their observers for portolan ovmf (observer.ffs, "
       "observer\\-x64.ffs) and the boot stub (portolan\\-boot.bin).\n"
       ".TP\n" kInstalledSchemas
       "\nThe JSON Schema files of the reports' contract.\n"
       ".TP\n" kInstalledDocs
       "\nThe documentation: LAYOUT.md (layout files), CLI.md (every option and JSON key), "
       "BOOT.md, MODULE.md; the licence (LICENSE, copyright).\n"
       ".SH EXAMPLES\n"
       ".nf\nportolan run \\-\\-area 1 \\-\\-get BootTimeout\n"
       "portolan sample \\-o sample.img && portolan inspect sample.img\n"
       "portolan build /usr/share/portolan/examples/sample\\-boot\\-layout.json \\-o boot.img && portolan boot "
       "boot.img\n"
       ".fi\n"
       ".SH SEE ALSO\nqemu\\-system\\-i386(1), UEFIExtract(1)\n";
  return S.str();
}

}  // namespace portolan::cli
