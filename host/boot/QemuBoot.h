// SPDX-License-Identifier: Apache-2.0
// Booting a flash image for real: qemu-system-i386 maps it below 4 GiB, the
// boot stub in its boot volume dispatches the PEIM and reports on COM1.
#pragma once

#include <filesystem>
#include <string>

namespace portolan::boot {

struct QemuOptions {
  std::string Program = "qemu-system-i386";
  unsigned TimeoutSeconds = 60;
  // Every pool HOB and AllocatePool call in the report on its own, as `run
  // --json --all-pool` lists them, rather than folded into runs.
  bool EveryPoolRecord = false;
};

struct QemuOutcome {
  // 0: the entry returned success; 1: it returned an error; 2: no report.
  int Exit = 2;
  std::string Report;   // the stub's JSON line, when Exit is 0 or 1
  std::string Problem;  // one line naming the image and what went wrong, when Exit is 2
};

// Runs QEMU headless on Image until the stub ends it, the guest resets or
// TimeoutSeconds pass, and takes the last line the stub wrote.
QemuOutcome BootUnderQemu(const std::filesystem::path &Image, const QemuOptions &Options);

}  // namespace portolan::boot
