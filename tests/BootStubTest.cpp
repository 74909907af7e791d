// SPDX-License-Identifier: Apache-2.0
// The boot stub under QEMU on images it cannot boot as they stand, and on a
// PEIM of a few instructions: every outcome is a report or a clear failure
// from scripts/boot.sh, never a hang or a silent reset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/BootFormat.h"
#include "boot/BootImage.h"
#include "image/Pe32Image.h"
#include "fixtures/Command.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/ScratchFiles.h"
#include "image/PeimPlacement.h"

namespace {

namespace fs = std::filesystem;
using namespace portolan;
using image::Bytes;

// Builds 8 MiB flash images around the boot stub, boots them with scripts/boot.sh and checks the
// exit status and what was printed. A Case names the PEIM and any query bytes; the parameterised
// test turns it into one boot volume, saves the image and runs the script on it. Exit 2 means the
// expected text is looked for on stderr; with another status it must be in the JSON report on
// stdout. The files go into the volume in the order PEIM, query, stub, and only then are stub and
// PEIM placed. A separate test hands the script bad arguments and needs no built firmware.
const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kFirmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";

using test::ReadBytes;

// A PE32 PEIM whose entry is Code, placed for execution in place like the real one.
Bytes TinyPeim(const Bytes &Code) {
  // A single section, readable and executable, carries the code; what is not set here keeps the
  // defaults of Pe32Plan.
  portolan::testing::Pe32Plan Plan;
  Plan.Sections.push_back({".text", Code, image::kPe32ScnCode | image::kPe32ScnMemExecute | image::kPe32ScnMemRead});
  return portolan::testing::WritePe32(Plan).Image;
}

// Real and Tiny are placed by PlacePeim in the test body. RealNotRebased skips that step, and
// RealMisaligned rebases itself for the wrong kind of address.
enum class Peim { None, Real, RealNotRebased, RealMisaligned, Tiny };

struct Case {
  const char *What;
  Peim Kind;
  Bytes TinyCode;                     // Peim::Tiny
  std::optional<Bytes> QueryData;     // the query file's raw section, when there is one
  // 2 also selects stderr as the stream searched for Expected; with another value stdout is
  // searched and must parse as JSON.
  int Exit;                           // scripts/boot.sh
  std::vector<std::string> Expected;  // in stdout for a report, in stderr for a failure
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its description
// instead of a dump of the struct's bytes.
void PrintTo(const Case &C, std::ostream *Out) { *Out << C.What; }

// Raises the invalid-opcode exception, which is the "vector": 6 its case expects.
const Bytes kUd2 = {0x0F, 0x0B};                                     // ud2
// The immediate is little-endian: 0E 00 00 80 loads 0x8000000E, the status its case expects in the
// report.
const Bytes kReturnNotFound = {0xB8, 0x0E, 0x00, 0x00, 0x80, 0xC3};  // mov eax, 0x8000000E; ret

const Case kCases[] = {
    {"no PEIM in the boot volume", Peim::None, {}, std::nullopt, 2, {"no PEIM file in the boot volume"}},
    {"PEIM left at its link address",
     Peim::RealNotRebased,
     {},
     std::nullopt,
     2,
     {"not linked for the flash address it lies at"}},
    {"PEIM rebased but off its SectionAlignment",
     Peim::RealMisaligned,
     {},
     std::nullopt,
     2,
     {"does not lie at a multiple of its SectionAlignment", "\"stage\": \"dispatch\""}},
    {"PEIM that faults",
     Peim::Tiny,
     kUd2,
     std::nullopt,
     2,
     {"processor exception", "\"stage\": \"PeimEntry\"", "\"vector\": 6"}},
    {"PEIM that only returns an error",
     Peim::Tiny,
     kReturnNotFound,
     boot::BootQueryBytes({run::AreaQuery{1}}),
     1,
     {"\"status\": \"0x8000000E\"", "\"ppis\": []", "\"ppi_located\": false",
      "\"hobs\": [{\"type\": 1, \"length\": 56}, {\"type\": 65535, \"length\": 8}]"}},
    {"query file without its header",
     Peim::Real,
     {},
     Bytes{'X', 'Q', 'R', 'Y', 0, 0, 0, 0},
     2,
     {"query file holds no PQRY header"}},
    {"query file naming past its end",
     Peim::Real,
     {},
     Bytes{'P', 'Q', 'R', 'Y', 2, 0, 0, 0, 2, 0, 9, 0, 0, 0, 0, 0},
     2,
     {"query name too long or past the query file"}},
};

class BootStub : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so a machine without QEMU or the
    // firmware reports skipped cases, not failures.
    if (!test::HaveProgram("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 not installed: nothing booted";
    for (const char *Needed : {"portolan.efi", "portolan-boot.bin"}) {
      if (!fs::exists(kFirmware / Needed)) GTEST_SKIP() << kFirmware / Needed << " not built: nothing booted";
    }
    Dir = Scratch_.emplace("bootstub").Dir;
  }
  // Empty until SetUp has passed its checks, so a skipped case creates no scratch directory.
  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

TEST_P(BootStub, EndsInAReportOrAClearFailure) {
  const Case &C = GetParam();
  image::Image Img(8u << 20);
  image::Volume V;
  // 0xFFFE0000 + 0x20000 is 4 GiB exactly: the volume fills the top of the address space.
  V.Base = 0xFFFE0000;
  V.Length = 0x20000;
  // An index, not a pointer or reference, because the later push_backs may reallocate V.Files.
  std::optional<std::size_t> ToPlace;
  if (C.Kind != Peim::None) {
    const Bytes Pe32 = C.Kind == Peim::Tiny ? TinyPeim(C.TinyCode) : ReadBytes(kFirmware / "portolan.efi");
    V.Files.push_back(image::PeimFile(Pe32));
    if (C.Kind == Peim::RealMisaligned) {
      // The file as it was once made: no pad section, no data alignment, so
      // the image lands 36 bytes into a file on an 8-byte boundary.
      image::FfsFile &File = V.Files.back();
      // Keeps the first section and the last, which holds the PE32. The file needs at least two
      // sections for this range to be valid.
      File.Sections.erase(File.Sections.begin() + 1, File.Sections.end() - 1);
      // Assigned, not or-ed in, so that the alignment bits go too.
      File.Attributes = FFS_ATTRIB_CHECKSUM;
      // A throwaway image is laid out first just to learn where the PE32 will land; the real one
      // is built from the same V further down.
      image::Image Scratch(8u << 20);
      const std::uint32_t At = image::Pe32SectionAddress(File, Scratch.AddVolume(V).Files.back());
      // A file at 8n puts the PE32 at 8n + 36, which leaves 4 when divided by 8, so it cannot be a
      // multiple of 0x20. Should the layout change, this stops the case before it tests something
      // else.
      ASSERT_NE(At % 0x20, 0u);
      // Rebased for its true address, so the link-address check passes and the alignment is what
      // gets reported.
      File.Sections.back().Data = image::RebasePe32(Pe32, At);
    } else if (C.Kind != Peim::RealNotRebased) {
      ToPlace = V.Files.size() - 1;
    }
  }
  if (C.QueryData) {
    // Start from a well-formed query file and swap only its section data, so the malformed bytes
    // arrive in a valid FFS file.
    image::FfsFile Q = boot::BootQueryFile({});
    Q.Sections[0].Data = *C.QueryData;
    V.Files.push_back(Q);
  }
  V.Files.push_back(boot::BootStubFile(ReadBytes(kFirmware / "portolan-boot.bin")));
  boot::PlaceBootStub(V, V.Files.size() - 1);
  if (ToPlace) image::PlacePeim(V, *ToPlace);
  Img.AddVolume(V);
  const fs::path Path = Dir / "image.bin";
  Img.Save(Path.string());

  const test::CommandResult R =
      test::RunCommand({(kSource / "scripts" / "boot.sh").string(), Path.string(), "30"}, Dir / "stderr.txt");
  EXPECT_EQ(R.Exit, C.Exit) << "stdout: " << R.Out << "\nstderr: " << R.Err;
  const std::string &Said = C.Exit == 2 ? R.Err : R.Out;
  for (const std::string &Text : C.Expected) EXPECT_NE(Said.find(Text), std::string::npos) << Text << " in " << Said;
  if (C.Exit != 2) {
    EXPECT_TRUE(nlohmann::json::accept(R.Out)) << "the report is one JSON object: " << R.Out;
  }
}

// Test names may hold only letters, digits and underscores: "PEIM that faults" becomes
// PEIM_that_faults. Descriptions that differ only in punctuation would collide. The cast matters
// because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Images, BootStub, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case> &I) {
  std::string Name = I.param.What;
  for (char &Ch : Name) {
    if (!std::isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
  }
  return Name;
});

TEST(BootScript, RefusesWhatItCannotBoot) {
  const test::Scratch S("bootscript");
  const fs::path &Dir = S.Dir;
  const std::string Script = (kSource / "scripts" / "boot.sh").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(Dir / "tiny.bin", std::ios::binary) << std::string(100, '\xFF');
  struct Bad {
    std::vector<std::string> Argv;
    const char *Message;
  };
  const Bad Cases[] = {
      {{Script}, "usage: scripts/boot.sh IMAGE"},
      {{Script, (Dir / "missing.bin").string()}, "missing.bin: no such file"},
      {{Script, (Dir / "tiny.bin").string(), "soon"}, "timeout \"soon\" is not a whole number"},
      {{Script, (Dir / "tiny.bin").string(), "10", "--later"}, "usage: scripts/boot.sh IMAGE"},
  };
  for (const Bad &C : Cases) {
    const test::CommandResult R = test::RunCommand(C.Argv, Dir / "stderr.txt");
    EXPECT_EQ(R.Exit, 2) << C.Message;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
  // The size check is asserted only where QEMU is installed; the argument cases above run
  // everywhere.
  if (test::HaveProgram("qemu-system-i386")) {
    const test::CommandResult R = test::RunCommand({Script, (Dir / "tiny.bin").string(), "10"}, Dir / "stderr.txt");
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find("tiny.bin: its size of 100 bytes is no multiple of 4 KiB"), std::string::npos) << R.Err;
  }
}

}  // namespace
