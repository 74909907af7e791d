// SPDX-License-Identifier: Apache-2.0
// What the firmware build's host tools share: a command line of one input and
// -o OUTPUT, an input read as a regular file of bounded size (a FIFO or a
// device is refused, not waited on), and an output written whole or not at all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>

#include "files/RegularFile.h"
#include "image/BuildError.h"
#include "image/ImageBuilder.h"

namespace portolan::tools {

struct ToolLine {
  std::string Input;
  std::string Output;
  std::map<std::string, std::string> Options;  // the value options given, by name
};

// Reads argv into Line: one input, -o OUTPUT and the ValueOptions, each with a
// value. The problem in one phrase (Required when the input or -o is missing),
// or empty when the line is sound.
inline std::string ParseToolLine(int argc, char **argv, std::initializer_list<std::string> ValueOptions,
                                 const char *Required, ToolLine &Line) {
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    bool TakesValue = Arg == "-o";
    for (const std::string &Option : ValueOptions) TakesValue = TakesValue || Arg == Option;
    if (TakesValue) {
      if (I + 1 >= argc) return Arg + " needs a value";
      (Arg == "-o" ? Line.Output : Line.Options[Arg]) = argv[++I];
    } else if (!Arg.empty() && Arg[0] == '-') {
      return "unknown option " + Arg;
    } else if (Line.Input.empty()) {
      Line.Input = Arg;
    } else {
      return "more than one input: " + Line.Input + " and " + Arg;
    }
  }
  if (Line.Input.empty() || Line.Output.empty()) return Required;
  return "";
}

// A firmware file's 24-bit size bounds the image it can carry.
inline constexpr std::uint64_t kMaxFileImage = 0xFFFFFF;

// The bytes of a PE32 image that is to go into a firmware file.
inline image::Bytes ReadFileImage(const std::string &Path) {
  const host::RegularFile File = host::RegularFile::Open(Path);
  if (File.Size() > kMaxFileImage) {
    throw image::BuildError(Path + ": " + std::to_string(File.Size()) + " bytes, more than a firmware file can hold");
  }
  return File.ReadAll();
}

// The bytes of a flash image of 1 byte to 16 MiB.
inline image::Bytes ReadFlashImage(const std::string &Path) {
  constexpr std::uint64_t kMaxFlashImage = 16u << 20;
  const host::RegularFile File = host::RegularFile::Open(Path);
  if (File.Size() == 0 || File.Size() > kMaxFlashImage) {
    throw image::BuildError(Path + ": size " + std::to_string(File.Size()) + " bytes is not between 1 byte and 16 MiB");
  }
  return File.ReadAll();
}

// No half-written file is left for a later build step to take.
inline void WriteOutput(const std::string &Path, const image::Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  Out.close();
  if (!Out) {
    std::remove(Path.c_str());
    throw image::BuildError(Path + ": cannot be written");
  }
}

}  // namespace portolan::tools
