// SPDX-License-Identifier: Apache-2.0
// The OVMF builds a real PEI core comes from, as Debian packages them: for
// each architecture of the PEIM, the firmware units, the QEMU that runs
// them, and the PEIM and observer files built for it. Measured on Debian 12's
// build (docs/BOOT.md): both keep their PEI volume, PEIFV, in an LZMA section
// of CODE, and SEC copies it to 0x820000, where the core's
// FfsFindNextVolume(0) finds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/HostError.h"
#include "run/PoolLayout.h"

namespace portolan::ovmf {

// Whatever stops a boot under OVMF: one line naming what and where.
struct OvmfError : HostError {
  using HostError::HostError;
};

// PEIFV: the name in its extension header and where it executes.
inline constexpr const char *kPeiFvName = "6938079b-b503-4e3d-9d24-b28337a25806";
inline constexpr std::uint32_t kPeiFvRunBase = 0x820000;

struct OvmfBuild {
  run::Arch Target;
  const char *Name;     // "OVMF IA32"
  const char *Package;  // the Debian package that installs the units
  const char *Code;     // default CODE and VARS units
  const char *Vars;
  const char *Qemu;  // the default QEMU program
  // The machine it needs, and options beside it: the IA32 build is the
  // secure-boot one, which wants SMM and a secure CODE unit.
  const char *Machine;
  std::vector<std::string> MachineOptions;
  const char *Suffix;  // of the firmware files built for it: portolan-x64.ffs, observer-x64.ffs
};

const OvmfBuild &OvmfFor(run::Arch Target);

// The PEIM's and the observer's firmware files for Build, as the firmware
// build names them.
std::string PeimFileName(const OvmfBuild &Build);
std::string ObserverFileName(const OvmfBuild &Build);

}  // namespace portolan::ovmf
