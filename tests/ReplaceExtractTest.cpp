// SPDX-License-Identifier: Apache-2.0
// portolan replace and portolan extract: one file swapped for another of the
// same name, its PE32 image rebased where it then executes; one file, volume
// or area written out. On the bootable sample (the PEIM replaced by itself
// gives the builder's bytes again, and the image still boots), on a volume in
// place, and on a volume nested in an LZMA section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "edit/EditError.h"
#include "edit/Insert.h"
#include "edit/Replace.h"
#include "edit/VolumeFiles.h"
#include "edit/VolumeTree.h"
#include "guid/GuidText.h"
#include "guid/KnownGuids.h"
#include "image/ImageBuilder.h"
#include "image/Pe32Image.h"
#include "image/PeimPlacement.h"
#include "layout/Layout.h"
#include "review/Review.h"
#include "fixtures/Command.h"
#include "fixtures/Pe32Writer.h"
#include "fixtures/ScratchFiles.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using image::Bytes;

// PORTOLAN_BINARY_DIR is a macro set by the build, so the command tests run the program from the
// same build tree as the tests themselves.
const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
// Present only when the IA-32 firmware was built; the boot test checks for it and skips itself
// otherwise.
const fs::path kBuiltPeim = fs::path(PORTOLAN_BINARY_DIR) / "firmware" / "portolan.efi";
// The file GUID and the volume GUID below differ in their last byte alone, so a lookup that mixes
// up file names and volume names, or compares only a prefix, picks the wrong thing or nothing.
const EFI_GUID kOther = {0x6f1d2b90, 0x1c33, 0x4a7e, {0xb2, 0x05, 0x44, 0x19, 0x7a, 0x60, 0x0e, 0x01}};
const EFI_GUID kVolumeName = {0x6f1d2b90, 0x1c33, 0x4a7e, {0xb2, 0x05, 0x44, 0x19, 0x7a, 0x60, 0x0e, 0x02}};
// 64 KiB below 4 GiB: 0xFFFF0000 + 0x10000 = 0x100000000. An image of this size ends at the top of
// the address space, so an address less kBase is its offset in the image.
constexpr std::uint32_t kBase = 0xFFFF0000;

// A 64 KiB volume executed in place: the PEIM, then another file, then free space.
Bytes XipImage(std::size_t PeimData) {
  image::Image Img(0x10000);
  image::Volume V;
  V.Base = kBase;
  V.Length = 0x10000;
  // FvName is held in the extended header, so without one the volume could not be selected by
  // kVolumeName, as the extract test does.
  V.ExtHeader = true;
  V.FvName = kVolumeName;
  // The alignment field starts at bit 16 of the volume attributes and holds a power of two: 2^12 =
  // 4096 bytes. Files inside may not ask for more than their volume promises.
  V.ExtraAttributes = 12u << 16;  // EFI_FVB2_ALIGNMENT_4K
  V.Files.push_back(image::PeimFile(testing::RelocatedPe32(0x20, PeimData)));
  image::FfsFile Raw;
  Raw.Name = kOther;
  // The fill 0x22 differs from the erased byte 0xFF, so this file's data cannot be taken for free
  // space.
  Raw.Sections.push_back({EFI_SECTION_RAW, Bytes(0x40, 0x22)});
  V.Files.push_back(Raw);
  Img.AddVolume(V);
  image::PlacePeim(V, 0);
  // The image returned is this second one. PlacePeim has to run before V is added here, because
  // the PEIM must carry the base of the place where it lies when Build writes the bytes.
  image::Image Placed(0x10000);
  Placed.AddVolume(V);
  return Placed.Build();
}

// "new.efi" is the name the errors begin with, which the refusal test looks for. The first
// argument of RelocatedPe32 matches the one in XipImage, so old and new PEIM differ in their data
// size alone.
edit::InsertInput Peim(std::size_t Data) { return {"new.efi", image::PeimFile(testing::RelocatedPe32(0x20, Data))}; }

// Each case builds a volume around a PEIM of one size and replaces it by one of another size.
// Where it fits, the edited image is read again from its bytes, so the checks do not rest on the
// report of ReplaceFile alone.
TEST(Replace, NewPeimTakesTheOldPlaceRebasedThere) {
  struct Case {
    const char *Name;
    std::size_t Before, After;  // .data sizes: the file shrinks, stays, grows into the next file's room
    bool Fits;
  };
  for (const Case &C : {Case{"smaller", 0x200, 0x40, true}, Case{"same", 0x200, 0x200, true},
                        Case{"larger than its room", 0x40, 0x400, false}}) {
    SCOPED_TRACE(C.Name);
    Bytes Image = XipImage(C.Before);
    // ReplaceFile edits Image in place, so the bytes before the edit are kept for the two
    // comparisons below.
    const Bytes Original = Image;
    edit::ReplaceOptions O;
    O.File = guid::FormatGuid(guid::kPeimFileGuid);
    if (!C.Fits) {
      // The exception is caught by hand, not with EXPECT_THROW, because the text matters: it has
      // to give the size the file grows to and the offset of the file that stops it. An exception
      // of another type escapes and fails the test.
      try {
        edit::ReplaceFile(Image, Peim(C.After), O);
        ADD_FAILURE() << "replaced";
      } catch (const edit::EditError &E) {
        EXPECT_NE(std::string(E.what()).find("grows to 0x"), std::string::npos) << E.what();
        EXPECT_NE(std::string(E.what()).find("fit before the next file at offset"), std::string::npos) << E.what();
      }
      continue;
    }
    const edit::ReplaceReport R = edit::ReplaceFile(Image, Peim(C.After), O);
    const edit::ImageVolumes Found = edit::FindVolumes(Image);
    const edit::VolumeRef &V = edit::SelectVolume(Found, "0xFFFF0000");
    // The text after << is evaluated only when the assertion fails, so the reason is not
    // dereferenced when there is none.
    ASSERT_FALSE(V.Unreadable) << *V.Unreadable;
    // The file after it stays where it was, whatever the size.
    const edit::FoundFile Next = edit::SelectFile(Found, guid::FormatGuid(kOther));
    EXPECT_EQ(Next.File.Offset, edit::SelectFile(edit::FindVolumes(Original), guid::FormatGuid(kOther)).File.Offset);
    const edit::FoundFile New = edit::SelectFile(Found, O.File);
    EXPECT_EQ(New.File.Offset, R.New.Offset);
    ASSERT_TRUE(R.New.Pe32Address);
    // 0x20 is the alignment both PEIMs were made with; code executed in place has to lie on it.
    EXPECT_EQ(*R.New.Pe32Address % 0x20, 0u);
    // From an address to an offset in the image: 0xFFFF0100 would give 0x100.
    const std::size_t At = *R.New.Pe32Address - kBase;
    // The slice starts at the PE32 image itself, past its section header, and runs to the end of
    // the file that holds it.
    const Bytes Pe32(Image.begin() + At, Image.begin() + New.File.Offset + New.File.Size);
    EXPECT_EQ(image::ParsePe32(Pe32).ImageBase, *R.New.Pe32Address);
    // Equal bytes here cover the relocated words, the checksums and the State byte at once:
    // replacing by the same input has to arrive at what PlacePeim and Build produced.
    if (C.Before == C.After) {
      EXPECT_EQ(Image, Original) << "the same PEIM gives the same bytes";
    }
  }
}

// Three refusals at different points: the new file's own name against the one asked for, the
// rebasing of its PE32 image, and the search for the file to replace. They share one Image, so the
// later two count on the earlier refusals leaving it readable.
TEST(Replace, RefusesAnotherNameAMissingFileAndARelocationIntoTheHeaders) {
  Bytes Image = XipImage(0x40);
  edit::ReplaceOptions O;
  // The file to be replaced is named kOther, but the file that Peim returns carries the PEIM's
  // GUID, whose first group is aa7eb332.
  O.File = guid::FormatGuid(kOther);
  try {
    edit::ReplaceFile(Image, Peim(0x40), O);
    ADD_FAILURE();
  } catch (const edit::EditError &E) {
    EXPECT_NE(std::string(E.what()).find("new.efi: is named aa7eb332"), std::string::npos) << E.what();
  }
  O.File = guid::FormatGuid(guid::kPeimFileGuid);
  try {
    // The name matches this time, so the replacement gets as far as rebasing, where a relocation
    // that points into the headers would have the rebase patch the headers themselves.
    edit::ReplaceFile(Image, {"headers.efi", image::PeimFile(testing::RelocationIntoHeaders())}, O);
    ADD_FAILURE();
  } catch (const edit::EditError &E) {
    EXPECT_NE(std::string(E.what()).find("does not lie in the file data of a section"), std::string::npos) << E.what();
  }
  // A well-formed GUID that no file here has, so it is the search that fails and not the parsing.
  O.File = "11111111-2222-3333-4444-555555555555";
  try {
    edit::ReplaceFile(Image, Peim(0x40), O);
    ADD_FAILURE();
  } catch (const edit::EditError &E) {
    EXPECT_NE(std::string(E.what()).find("no file named 11111111-2222-3333-4444-555555555555 in any volume"),
              std::string::npos)
        << E.what();
  }
}

// The bootable sample, its PEIM replaced by the built one through the command:
// the builder's bytes again, and it boots to the same report.
TEST(ReplaceCommand, BootableSampleKeepsItsBytesAndBoots) {
  if (!fs::exists(kBuiltPeim) || !fs::exists(kBuiltPeim.parent_path() / "portolan-boot.bin")) {
    GTEST_SKIP() << "the IA-32 firmware is not built";
  }
  test::Scratch S("replace");
  // The layout finds the firmware binaries through this variable, so it must be set before
  // BuildLayoutFile runs. It is cleared right after, so that later tests in this process do not
  // inherit it.
  setenv("PORTOLAN_FIRMWARE_DIR", kBuiltPeim.parent_path().c_str(), 1);
  const Bytes Built =
      layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-boot-layout.json").Build();
  unsetenv("PORTOLAN_FIRMWARE_DIR");
  test::WriteBytes(S / "boot.img", Built);
  const test::CommandResult R = test::RunCommand(
      {kPortolan.string(), "replace", (S / "boot.img").string(), "--file", "aa7eb332-2e6f-4faa-81bb-ddd0dcd53bc5",
       kBuiltPeim.string(), "-o", (S / "replaced.img").string()},
      S / "err");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Out.find("PE32 image rebased to 0x"), std::string::npos) << R.Out;
  // The command starts from the PEIM as it was linked, so the bytes agree only if the editor
  // rebases it to the same address and computes the same checksums as the builder.
  EXPECT_EQ(test::ReadBytes(S / "replaced.img"), Built);
  // Without the emulator the test is reported as skipped, but the byte comparison above has run by
  // then, and a failure there still counts.
  if (!test::HaveProgram("qemu-system-i386"))
    GTEST_SKIP() << "qemu-system-i386 is absent (Debian package qemu-system-x86)";
  const test::CommandResult Boot =
      test::RunCommand({kPortolan.string(), "boot", (S / "replaced.img").string(), "--json"}, S / "err");
  EXPECT_EQ(Boot.Exit, 0) << Boot.Err;
  EXPECT_NE(Boot.Out.find("\"status_name\": \"EFI_SUCCESS\""), std::string::npos) << Boot.Out;
}

// What extract takes out, replace puts back as it was: the State byte a tool
// wrote (the builder's 0xFB here, where the editor writes 0xF8) and the
// checksums, for every file of the sample.
TEST(ReplaceCommand, AFileTakenOutByExtractGoesBackByteForByte) {
  test::Scratch S("replace");
  const Bytes Sample =
      layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-layout.json").Build();
  test::WriteBytes(S / "sample.img", Sample);
  // Counts the files whose State is 0xFB. Without one, the loop could pass even if replace rewrote
  // each State byte as 0xF8.
  std::size_t Kept = 0;
  for (const edit::VolumeRef &V : edit::FindVolumes(Sample).Volumes) {
    for (const edit::FileEntry &F : V.Files) {
      // Entries that do not read as valid files are passed over; the round trip is promised for
      // valid ones.
      if (!F.Valid()) continue;
      const std::string Name = guid::FormatGuid(F.Name);
      SCOPED_TRACE(Name);
      const fs::path File = S / "file.ffs", Out = S / "out.img";
      ASSERT_EQ(test::RunCommand(
                    {kPortolan.string(), "extract", (S / "sample.img").string(), "--file", Name, "-o", File.string()},
                    S / "err")
                    .Exit,
                0);
      // State is byte 23 of the file header: 16 for the name, 2 for the checksums, 1 for the type,
      // 1 for the attributes and 3 for the size. With erase polarity 1 the bits are stored
      // inverted: 0xFB is ~0x04, data valid alone, and 0xF8 is ~0x07, which adds the two header
      // bits.
      if (test::ReadBytes(File).at(23) == 0xFB) ++Kept;
      // The input is the untouched sample on each turn, not the last output, so a difference
      // belongs to the file named in the trace.
      const test::CommandResult R = test::RunCommand({kPortolan.string(), "replace", (S / "sample.img").string(),
                                                      "--file", Name, File.string(), "-o", Out.string()},
                                                     S / "err");
      ASSERT_EQ(R.Exit, 0) << R.Err;
      EXPECT_EQ(test::ReadBytes(Out), Sample);
    }
  }
  EXPECT_GT(Kept, 0u) << "the sample must hold files in State 0xFB, or nothing is shown";
}

// A State byte that does not read as data valid in the volume it goes to (the
// 0xFB of an erase-polarity-1 volume in a polarity-0 one) is written anew.
TEST(Insert, AGivenStateIsKeptOnlyWhereItReadsDataValid) {
  image::FfsFile Raw;
  Raw.Name = kOther;
  Raw.Sections.push_back({EFI_SECTION_RAW, Bytes(0x20, 0x33)});
  const Bytes Given = image::FileBytes(Raw, true);
  ASSERT_EQ(Given.at(23), 0xFB);
  for (bool Polarity : {true, false}) {
    SCOPED_TRACE(Polarity ? "erase polarity 1" : "erase polarity 0");
    // The fill byte has to follow the polarity, since free space must read as erased: 0xFF for
    // polarity 1, 0x00 for polarity 0.
    image::Image Img(0x10000, Polarity ? 0xFF : 0x00);
    Img.AddVolume(image::Volume{.Base = kBase, .Length = 0x10000, .ErasePolarity = Polarity});
    Bytes Image = Img.Build();
    edit::InsertOptions O;
    O.Volume = "0xFFFF0000";
    const edit::InsertReport R = edit::InsertFiles(Image, {edit::ReadFfsInput(Given, "given.ffs")}, O);
    const std::size_t At = R.Files.at(0).Offset;
    const edit::VolumeFiles Files = edit::ReadVolumeFiles(Image, "volume");
    ASSERT_EQ(Files.Files.size(), 1u);
    EXPECT_TRUE(Files.Files[0].Valid());
    if (Polarity) {
      EXPECT_TRUE(std::equal(Given.begin(), Given.end(), Image.begin() + At)) << "as given";
    } else {
      // With polarity 0 the bits count as stored: in 0xFB the data valid bit 0x04 is clear and
      // higher bits such as 0x08 and 0x10 are set, so the file would not read as valid.
      EXPECT_NE(Image.at(At + 23), 0xFB);
    }
  }
}

TEST(ExtractCommand, FileVolumeAndAreaAsTheyLie) {
  test::Scratch S("replace");
  const Bytes Image = XipImage(0x80);
  test::WriteBytes(S / "xip.img", Image);
  const edit::ImageVolumes Found = edit::FindVolumes(Image);
  const edit::FoundFile F = edit::SelectFile(Found, guid::FormatGuid(kOther));
  // The second case adds --volume to --file, naming the volume by the GUID in its extended header.
  // The third expects the entire image, because the one volume fills all 0x10000 bytes.
  const struct {
    std::vector<std::string> Args;
    Bytes Expected;
  } Cases[] = {
      {{"--file", guid::FormatGuid(kOther)},
       Bytes(Image.begin() + F.File.Offset, Image.begin() + F.File.Offset + F.File.Size)},
      {{"--file", guid::FormatGuid(kOther), "--volume", guid::FormatGuid(kVolumeName)},
       Bytes(Image.begin() + F.File.Offset, Image.begin() + F.File.Offset + F.File.Size)},
      {{"--volume", "0xFFFF0000"}, Image},
  };
  for (const auto &C : Cases) {
    std::vector<std::string> Argv = {kPortolan.string(), "extract", (S / "xip.img").string(), "-o",
                                     (S / "out").string()};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    const test::CommandResult R = test::RunCommand(Argv, S / "err");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(test::ReadBytes(S / "out"), C.Expected) << C.Args.front();
    // What comes out as a file goes back in as one.
    if (C.Args.front() == "--file") {
      EXPECT_NO_THROW(edit::ReadFfsFile(test::ReadBytes(S / "out"), "out"));
    }
  }
  // The sample's areas: area [1] is its main volume.
  const Bytes Sample =
      layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-layout.json").Build();
  test::WriteBytes(S / "sample.img", Sample);
  const test::CommandResult R = test::RunCommand(
      {kPortolan.string(), "extract", (S / "sample.img").string(), "--area", "1", "-o", (S / "area")}, S / "err");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  // The expected bytes come from the inspector's reading of the module's flash map, not from
  // numbers copied out of the layout, so the test follows the sample when its areas move.
  const inspect::Report Review = inspect::InspectImage(Sample);
  const auto Table =
      std::find_if(Review.Tables.begin(), Review.Tables.end(), [](const auto &T) { return T.UsedByModule; });
  ASSERT_NE(Table, Review.Tables.end());
  const inspect::AreaInfo &A = Table->Areas.at(1);
  // The image ends at 4 GiB, so its base is 4 GiB less its size. For a 1 MiB image that is
  // 0xFFF00000, and an area at 0xFFF80000 starts at offset 0x80000. The sum needs 64 bits, as
  // 0x100000000 does not fit in 32.
  const std::size_t From = A.Base - (0x100000000ull - Sample.size());
  EXPECT_EQ(test::ReadBytes(S / "area"), Bytes(Sample.begin() + From, Sample.begin() + From + A.Length));
  // One request for each way to fail: an index past the last area [4], a malformed GUID, an
  // address where no volume starts, and no selection at all.
  for (const auto &[Args, Expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--area", "9"}, "has 5 areas; there is no [9]"},
           {{"--file", "nonsense"}, "--file: GUID \"nonsense\""},
           {{"--volume", "0x1000"}, "volume 0x1000 not found"},
           {{}, "give one of --file GUID"},
       }) {
    std::vector<std::string> Argv = {kPortolan.string(), "extract", (S / "sample.img").string(), "-o", (S / "x")};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    const test::CommandResult E = test::RunCommand(Argv, S / "err");
    EXPECT_EQ(E.Exit, 2) << E.Err;
    EXPECT_NE(E.Err.find(Expected), std::string::npos) << E.Err;
    // Exactly one newline: the error is one line, with no usage text after it.
    EXPECT_EQ(std::count(E.Err.begin(), E.Err.end(), '\n'), 1) << E.Err;
  }
}

}  // namespace
}  // namespace portolan
