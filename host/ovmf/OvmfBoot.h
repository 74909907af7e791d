// SPDX-License-Identifier: Apache-2.0
// OVMF under QEMU until the observer has spoken: the CODE and VARS units as
// pflash, the debug console on port 0x402 (a RELEASE build writes nothing
// there, so it carries the observer's line alone), QEMU stopped as soon as
// the line is complete; the rest of the boot is not waited for.
#pragma once

#include <filesystem>
#include <string>

#include "ovmf/OvmfBuild.h"

namespace portolan::ovmf {

struct BootOptions {
  std::string Program;  // the QEMU to run; default Build.Qemu
  unsigned TimeoutSeconds = 60;
};

struct BootFiles {
  std::filesystem::path Code, Vars;  // pflash units 0 (read-only) and 1
  std::filesystem::path Debugcon;    // the debug console's output
  std::filesystem::path Log;         // QEMU's own output
};

// The observer's line. OvmfError naming what went wrong: QEMU missing or
// ending first, no line within the timeout, an {"error": ...} line.
std::string BootToObserver(const OvmfBuild &Build, const BootFiles &Files, std::uint64_t FlashSize,
                           const BootOptions &Options);

}  // namespace portolan::ovmf
