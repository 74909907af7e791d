// SPDX-License-Identifier: Apache-2.0
// A core runs only images of its own machine and passes over the others in
// silence: insert and replace refuse a PE32 image whose machine differs from
// the images already in the target volume, in builder-made volumes and in
// OVMF's PEI volumes of both architectures.
#include <gtest/gtest.h>

#include <filesystem>

#include "edit/EditError.h"
#include "edit/ImageMachine.h"
#include "edit/Insert.h"
#include "edit/Replace.h"
#include "guid/GuidText.h"
#include "image/ImageBuilder.h"
#include "image/Pe32Image.h"
#include "fixtures/Command.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/ScratchFiles.h"
#include "image/PeimPlacement.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using image::Bytes;

constexpr std::uint32_t kBase = 0xFFFF0000;
const EFI_GUID kFirst = {0x61b7a0c4, 0x0d1e, 0x4a55, {0x8b, 0x2f, 0x10, 0x3c, 0x5e, 0x77, 0x90, 0x01}};
const EFI_GUID kSecond = {0x61b7a0c4, 0x0d1e, 0x4a55, {0x8b, 0x2f, 0x10, 0x3c, 0x5e, 0x77, 0x90, 0x02}};
const EFI_GUID kNew = {0x61b7a0c4, 0x0d1e, 0x4a55, {0x8b, 0x2f, 0x10, 0x3c, 0x5e, 0x77, 0x90, 0x03}};

// A PE32 image of Machine (IA-32 PE32, or PE32+ for anything else) whose code returns.
Bytes PeimOf(std::uint16_t Machine) {
  testing::Pe32Plan Plan;
  Plan.Sections.push_back(
      {".text", Bytes(0x40, 0xC3), image::kPe32ScnCode | image::kPe32ScnMemExecute | image::kPe32ScnMemRead});
  Plan.Relocations = {{0, 4}};
  if (Machine != image::kPe32MachineI386) {
    Plan = testing::AsPe32Plus(Plan);
    Plan.Machine = Machine;
  }
  return testing::WritePe32(Plan).Image;
}

// A 64 KiB image whose one volume holds a PEIM of each machine given, named
// kFirst, kSecond in order, executing in place.
Bytes VolumeWith(const std::vector<std::uint16_t> &Machines) {
  image::Volume V;
  V.Base = kBase;
  V.Length = 0x10000;
  const EFI_GUID *Names[] = {&kFirst, &kSecond};
  for (std::size_t I = 0; I < Machines.size(); ++I) V.Files.push_back(image::PeimFile(PeimOf(Machines[I]), *Names[I]));
  for (std::size_t I = 0; I < Machines.size(); ++I) image::PlacePeim(V, I);
  image::Image Img(0x10000);
  Img.AddVolume(V);
  return Img.Build();
}

TEST(ImageMachine, InsertAndReplaceKeepTheVolumesMachine) {
  constexpr std::uint16_t Ia32 = image::kPe32MachineI386, X64 = image::kPe32MachineX64, Ebc = 0x0EBC;
  struct Case {
    const char *Name;
    std::vector<std::uint16_t> Volume;
    std::uint16_t Input;
    bool Replace;         // of kFirst, else an insert under kNew
    const char *Refusal;  // null: accepted
  };
  const Case Cases[] = {
      {"x64 into an IA-32 volume",
       {Ia32},
       X64,
       false,
       "new.efi: its image is for x64 (machine 0x8664), but the images in volume 0xFFFF0000 are for IA-32 (machine "
       "0x14C): the core that runs them would pass it over"},
      {"IA-32 into an x64 volume", {X64, X64}, Ia32, false, "are for x64 (machine 0x8664)"},
      {"IA-32 into an IA-32 volume", {Ia32}, Ia32, false, nullptr},
      {"into a volume without images", {}, X64, false, nullptr},
      {"into a volume of two machines, which says none", {Ia32, X64}, X64, false, nullptr},
      {"EBC runs anywhere", {X64}, Ebc, false, nullptr},
      {"the only image replaced by another machine's", {Ia32}, X64, true, nullptr},
      {"one of two replaced by another machine's", {Ia32, Ia32}, X64, true, "are for IA-32 (machine 0x14C)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Image = VolumeWith(C.Volume);
    edit::InsertInput In{"new.efi", image::PeimFile(PeimOf(C.Input), C.Replace ? kFirst : kNew)};
    auto Edit = [&] {
      if (C.Replace) {
        edit::ReplaceOptions O;
        O.File = guid::FormatGuid(kFirst);
        edit::ReplaceFile(Image, In, O);
      } else {
        edit::InsertOptions O;
        O.Volume = "0xFFFF0000";
        edit::InsertFiles(Image, {In}, O);
      }
    };
    if (C.Refusal == nullptr) {
      EXPECT_NO_THROW(Edit());
      continue;
    }
    try {
      Edit();
      ADD_FAILURE() << "accepted";
    } catch (const edit::EditError &E) {
      EXPECT_NE(std::string(E.what()).find(C.Refusal), std::string::npos) << E.what();
    }
  }
}

// Each architecture's PEIM refused by the other architecture's OVMF PEI
// volume, in one line and exit 2, and nothing written.
TEST(ImageMachine, OvmfPeiVolumesRefuseTheOtherArchitecturesPeim) {
  const fs::path Build = PORTOLAN_BINARY_DIR;
  struct Row {
    const char *Code, *Peim, *Says;
  };
  for (const Row &R : {Row{"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "portolan-x64.ffs",
                           "its image is for x64 (machine 0x8664), but the images in volume 6938079b"},
                       Row{"/usr/share/OVMF/OVMF_CODE.fd", "portolan.ffs",
                           "its image is for IA-32 (machine 0x14C), but the images in volume 6938079b"}}) {
    SCOPED_TRACE(R.Code);
    if (!fs::exists(R.Code) || !fs::exists(Build / "firmware" / R.Peim)) continue;
    const test::Scratch S("machine");
    const test::CommandResult Out = test::RunCommand(
        {(Build / "portolan").string(), "insert", R.Code, (Build / "firmware" / R.Peim).string(), "--volume",
         "6938079b-b503-4e3d-9d24-b28337a25806", "--run-base", "0x820000", "-o", (S.Dir / "code.fd").string()},
        S.Dir / "err");
    EXPECT_EQ(Out.Exit, 2);
    EXPECT_NE(Out.Err.find(R.Says), std::string::npos) << Out.Err;
    EXPECT_EQ(std::count(Out.Err.begin(), Out.Err.end(), '\n'), 1) << Out.Err;
    EXPECT_FALSE(fs::exists(S.Dir / "code.fd"));
  }
}

}  // namespace
}  // namespace portolan
