// SPDX-License-Identifier: Apache-2.0
#include "ovmf/OvmfBuild.h"

namespace portolan::ovmf {

// Holds one fixed description of an OVMF build for each of two architectures and derives the
// firmware file names from it. The descriptions are function-local statics, so the reference
// handed out stays valid until the program ends. A Target other than X64 gets the IA32 build.
const OvmfBuild &OvmfFor(run::Arch Target) {
  static const OvmfBuild kIa32{run::Arch::Ia32,
                               "OVMF IA32",
                               "ovmf-ia32",
                               "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                               "/usr/share/OVMF/OVMF32_VARS_4M.fd",
                               "qemu-system-i386",
                               "q35,smm=on",
                               {"-global", "driver=cfi.pflash01,property=secure,value=on"},
                               ""};
  // The 2 MiB X64 build, whose PEI runs in long mode (OVMF_CODE_4M.fd runs its PEI in IA-32).
  static const OvmfBuild kX64{run::Arch::X64,
                              "OVMF X64",
                              "ovmf",
                              "/usr/share/OVMF/OVMF_CODE.fd",
                              "/usr/share/OVMF/OVMF_VARS.fd",
                              "qemu-system-x86_64",
                              "q35",
                              {},
                              "-x64"};
  return Target == run::Arch::X64 ? kX64 : kIa32;
}

// The suffix sits between the stem and ".ffs": empty for IA32 gives "portolan.ffs", "-x64" gives
// "portolan-x64.ffs".
std::string PeimFileName(const OvmfBuild &Build) { return std::string("portolan") + Build.Suffix + ".ffs"; }
std::string ObserverFileName(const OvmfBuild &Build) { return std::string("observer") + Build.Suffix + ".ffs"; }

}  // namespace portolan::ovmf
