// SPDX-License-Identifier: Apache-2.0
// portolan: run the module on a flash image and query its PPIs; build, inspect
// and draw flash images.
#include <cstdio>
#include <iostream>
#include <map>
#include <new>
#include <string_view>

#include "Cli.h"
#include "files/OutputFile.h"
#include "text/HexText.h"
#include "text/NumberText.h"

// Builds the argument parser, lets each Add function register one subcommand and hand back the
// function that runs it, then parses the arguments and runs the subcommand that was named. The
// helpers ahead of main are shared with the subcommands. The subcommand's return value becomes the
// exit status; a parse error or an exception from the runner becomes one line on standard error
// and status 2. All subcommands must be registered before the parse, the completion script and the
// manual page, which read them from the parser.
extern "C" const unsigned char portolan_sample_image_start[];
extern "C" const unsigned char portolan_sample_image_end[];

namespace portolan::cli {

// The length is the distance between the two linked-in symbols. Nothing is copied: the span points
// at data that lives as long as the program.
std::span<const std::uint8_t> SampleImage() {
  return {portolan_sample_image_start,
          static_cast<std::size_t>(portolan_sample_image_end - portolan_sample_image_start)};
}

// What names the option or argument in the error text. A returned value fits in Bits, so callers
// can cast it to the narrower type without losing bits.
std::uint64_t ParseNumber(const std::string &Text, unsigned Bits, const std::string &What) {
  const text::ParsedNumber N = text::ParseUnsigned(Text);
  if (N.Why == text::ParsedNumber::NotANumber) throw UsageError(What + ": \"" + Text + "\" is not a number");
  // Bits is tested first because shifting a 64-bit value by 64 is undefined. With Bits 8, 0x1FF >>
  // 8 is 1 and is refused, while 0xFF >> 8 is 0 and passes.
  if (N.Why == text::ParsedNumber::TooLarge || (Bits < 64 && N.Value >> Bits != 0)) {
    throw UsageError(What + ": " + Text + " does not fit in " + std::to_string(Bits) + " bits");
  }
  return N.Value;
}

std::optional<std::uint32_t> ParseFlashBase(const std::string &Text) {
  if (Text.empty()) return std::nullopt;
  const auto Base = static_cast<std::uint32_t>(ParseNumber(Text, 32, "--flash-base"));
  if (Base % 0x1000 != 0) throw UsageError("--flash-base: " + Text + " is not on a 4 KiB boundary");
  return Base;
}

std::string OneLine(std::string_view Text) {
  std::string Out;
  for (char C : Text) {
    const auto U = static_cast<std::uint8_t>(C);
    if (C == '\n') {
      Out += "\\n";
    } else if (U < 0x20 || U == 0x7F) {
      Out += "\\x" + text::HexBytes({&U, 1});
    } else {
      Out += C;
    }
  }
  return Out;
}

void WriteOutput(const std::string &Path, std::span<const std::uint8_t> Bytes) { host::WriteOutputFile(Path, Bytes); }

void WriteOutput(const std::string &Path, std::string_view Text) {
  WriteOutput(Path, std::span(reinterpret_cast<const std::uint8_t *>(Text.data()), Text.size()));
}

}  // namespace portolan::cli

int main(int argc, char **argv) {
  using namespace portolan::cli;
  CLI::App App("Portolan: run the flash-map PEI module on a flash image, build, inspect and draw images.", "portolan");
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Show every subcommand's options");
  App.set_version_flag("--version", VersionText(), "Show the version and the git revision it was built from");
  std::map<CLI::App *, std::function<int()>> Runners;
  for (auto Add : {AddRunCommand, AddBuildCommand, AddInspectCommand, AddMapCommand, AddSampleCommand, AddBootCommand,
                   AddInsertCommand, AddExtractCommand, AddReplaceCommand, AddRemoveCommand, AddLayoutCommand,
                   AddOvmfCommand, AddDiffCommand}) {
    Command C = Add(App);
    Runners[C.Sub] = std::move(C.Run);
  }
  // For the build, which installs their output: not options a user needs.
  if (argc == 2 && std::string_view(argv[1]) == "--bash-completion") {
    std::cout << BashCompletion(App);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--man-page") {
    std::cout << ManPage(App);
    return 0;
  }
  // CLI11 would only say that a subcommand is required: name the word instead.
  if (argc > 1 && argv[1][0] != '-') {
    std::string Known;
    bool Found = false;
    for (const CLI::App *Sub : App.get_subcommands({})) {
      Found = Found || Sub->check_name(argv[1]);
      Known += (Known.empty() ? "" : ", ") + Sub->get_name();
    }
    if (!Found) {
      const std::string Word = OneLine(argv[1]);
      std::cerr << "portolan " << Word << ": unknown subcommand '" << Word << "' (expected one of " << Known
                << "; see portolan --help)\n";
      return 2;
    }
  }
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    std::string Where = "portolan";
    for (CLI::App *Sub : App.get_subcommands()) Where += " " + Sub->get_name();
    std::cerr << Where << ": " << OneLine(E.what()) << " (see " << Where << " --help)\n";
    return 2;
  }
  // Whatever goes wrong in a subcommand ends in one line and exit status 2,
  // never in an abort: a bad input that reaches an unforeseen exception is
  // still a bad input.
  std::string Where = "portolan";
  for (CLI::App *Sub : App.get_subcommands()) Where += " " + Sub->get_name();
  try {
    for (CLI::App *Sub : App.get_subcommands()) return Runners.at(Sub)();
  } catch (const portolan::HostError &E) {
    std::cerr << Where << ": " << OneLine(E.what()) << "\n";
  } catch (const std::bad_alloc &) {
    std::cerr << Where << ": out of memory\n";
  } catch (const std::exception &E) {
    std::cerr << Where << ": " << OneLine(E.what()) << "\n";
  } catch (...) {
    std::cerr << Where << ": failed with an unknown exception\n";
  }
  return 2;
}
