// SPDX-License-Identifier: Apache-2.0
// The portolan command's subcommands and the helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "edit/Insert.h"
#include "error/HostError.h"
#include "run/Run.h"

namespace portolan::cli {

// A bad argument: printed as one line on stderr, exit status 2.
struct UsageError : HostError {
  using HostError::HostError;
};

// A number written in decimal or 0x-hex, optionally with a K/KiB or M/MiB
// suffix, of at most Bits bits. What names the argument in the message.
std::uint64_t ParseNumber(const std::string &Text, unsigned Bits, const std::string &What);

// --flash-base ADDR as run, inspect and map take it: a 32-bit address on a
// 4 KiB boundary; none when Text is empty.
std::optional<std::uint32_t> ParseFlashBase(const std::string &Text);

// Text as one printable line: control characters (a newline in a JSON key, a
// file name) escaped, so an error message stays the one line it promises.
std::string OneLine(std::string_view Text);

// The built-in sample image, embedded at build time from examples/sample-layout.json.
std::span<const std::uint8_t> SampleImage();

// Each subcommand registers itself and its options on App, and hands back the
// function that runs it after parsing; that function returns the exit status.
struct Command {
  CLI::App *Sub;
  std::function<int()> Run;
};
Command AddRunCommand(CLI::App &App);
Command AddBuildCommand(CLI::App &App);
Command AddSampleCommand(CLI::App &App);
Command AddInspectCommand(CLI::App &App);
Command AddMapCommand(CLI::App &App);
Command AddBootCommand(CLI::App &App);
Command AddInsertCommand(CLI::App &App);
Command AddExtractCommand(CLI::App &App);
Command AddReplaceCommand(CLI::App &App);
Command AddLayoutCommand(CLI::App &App);
Command AddOvmfCommand(CLI::App &App);
Command AddDiffCommand(CLI::App &App);
Command AddRemoveCommand(CLI::App &App);

// The --area and --get queries of Sub in command-line order, interleaved.
std::vector<run::Query> QueriesInOrder(CLI::App &Sub, const std::vector<std::string> &Areas,
                                       const std::vector<std::string> &Gets);

// --timeout SECONDS of boot and ovmf: 1 to 999999, default 60. The QEMU
// program: Given, else $QEMU, else Default.
unsigned ParseTimeout(const std::string &Text);
std::string QemuProgram(const std::string &Given, const std::string &Default);

// The editing subcommands' inputs and output. A firmware input is a regular
// file of at most 16 MiB; one that starts "MZ" is a PE32 PEIM image, made into
// a PEIM file named Name (default Portolan's), anything else a firmware file
// (.ffs). UsageError naming the file for anything unusable.
image::Bytes ReadFirmwareFile(const std::string &Path);
edit::InsertInput FirmwareInput(const std::string &Path, const image::Bytes &Data, const std::optional<EFI_GUID> &Name);
EFI_GUID ParseGuidArgument(const std::string &Text, const std::string &What);

// Every file a subcommand writes, through host::WriteOutputFile (whole or not
// at all; a FIFO or device refused). UsageError with the system's reason.
void WriteOutput(const std::string &Path, std::span<const std::uint8_t> Bytes);
void WriteOutput(const std::string &Path, std::string_view Text);

// "portolan 0.1.0 (revision 94561ea)": the project's version and the source's
// git revision when it was built.
std::string VersionText();

// A bash completion script for App's subcommands and options.
std::string BashCompletion(CLI::App &App);
// The manual page (roff) for App, from its subcommands' and options' help.
std::string ManPage(CLI::App &App);

}  // namespace portolan::cli
