// SPDX-License-Identifier: Apache-2.0
// Bootable images on the host side: the stub's volume top file, the query
// file written and read back, and the layout keys that make them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Guid.h"
#include "PiFirmwareVolume.h"
#include "formats/BootFormat.h"
#include "boot/BootImage.h"
#include "layout/Layout.h"
#include "review/Review.h"
#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/UefiExtract.h"

namespace {

namespace fs = std::filesystem;
using namespace portolan;
using image::Bytes;

// Builds 1 MiB flash images in memory around a stub of filler bytes, then reads the bytes or the
// recorded layout back to check them; nothing here is executed. BootableImage is the direct route,
// for tests of the stub file, the boot check and the query file. The BootLayout fixture reaches
// the same builders through layout JSON and checks the errors they raise. The last two tests take
// the sample layouts from the source tree, and the final one needs the built firmware and, for its
// closing part, UEFIExtract.
constexpr std::uint32_t kImageSize = 0x100000;
// The top 128 KiB below 4 GiB: 0x100000000 - 0xFFFE0000 = 0x20000.
constexpr std::uint32_t kBootVolume = 0xFFFE0000;

// The length must be exactly BOOT_STUB_SIZE, since BootStubFile throws on other sizes. The 0xE9
// differs from the 0x90 filler so that a test can find where the last 16 bytes landed.
Bytes FakeStub() {
  Bytes Stub(BOOT_STUB_SIZE, 0x90);
  Stub[BOOT_STUB_SIZE - 16] = 0xE9;  // where the reset vector's jump goes
  return Stub;
}

// A boot volume at the top of a 1 MiB image holding Files, then the stub.
image::Image BootableImage(std::vector<image::FfsFile> Files, image::VolumeLayout *Placed = nullptr) {
  image::Image Img(kImageSize);
  image::Volume V;
  V.Base = kBootVolume;
  // The 64-bit literal is needed because 4 GiB itself does not fit in 32 bits.
  V.Length = 0x100000000ULL - kBootVolume;
  V.Files = std::move(Files);
  V.Files.push_back(boot::BootStubFile(FakeStub()));
  // PlaceBootStub takes the file's index, so the stub has to be in V.Files first; being pushed
  // last, it is at size() - 1 however many files the caller gave.
  boot::PlaceBootStub(V, V.Files.size() - 1);
  image::VolumeLayout L = Img.AddVolume(V);
  if (Placed != nullptr) *Placed = L;
  return Img;
}

// Queries are compared as the command-line arguments they stand for, option and value joined by a
// space, which also gives readable failures.
std::vector<std::string> Texts(const std::vector<run::Query> &Queries) {
  std::vector<std::string> Out;
  for (const run::Query &Q : Queries) {
    std::vector<std::string> Args = boot::RunArguments(Q);
    Out.push_back(Args[0] + " " + Args[1]);
  }
  return Out;
}

TEST(BootStubFile, EndsExactlyAt4GiBWithTheStubAsItsBody) {
  image::VolumeLayout Placed;
  image::Image Img = BootableImage({}, &Placed);
  const image::FileLayout &Stub = Placed.Files.back();
  // Widened before adding: the expected sum is 2^32, which would wrap to 0 in 32 bits.
  EXPECT_EQ(std::uint64_t{Stub.Address} + Stub.Size, 0x100000000ULL);
  EXPECT_EQ(Stub.FirstSection, BOOT_STUB_BASE) << "the stub is linked for this address";
  const Bytes Built = Img.Build();
  // The image ends at 4 GiB, so offset 0x100000 - 16 = 0xFFFF0 is address 0xFFFFFFF0, where an x86
  // processor starts after reset.
  EXPECT_EQ(Built[kImageSize - 16], 0xE9) << "the reset vector is the image's last 16 bytes";
}

TEST(BootStubFile, RefusesWhatCannotBeTheStub) {
  EXPECT_THROW(boot::BootStubFile(Bytes(BOOT_STUB_SIZE - 1, 0)), image::BuildError);
  image::Volume V;
  V.Base = 0xFFFC0000;
  V.Length = 0x10000;  // ends at 0xFFFD0000, not at 4 GiB
  V.Files.push_back(boot::BootStubFile(FakeStub()));
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked too: a
  // BuildError for some other reason must not pass.
  try {
    boot::PlaceBootStub(V, 0);
    FAIL() << "a stub that does not end at 4 GiB was placed";
  } catch (const image::BuildError &E) {
    EXPECT_NE(std::string(E.what()).find("must end at 4 GiB"), std::string::npos) << E.what();
  }
  // V holds one file, so index 3 names none.
  EXPECT_THROW(boot::PlaceBootStub(V, 3), image::BuildError);
}

// What portolan boot refuses before QEMU starts is what the stub's own walk
// cannot boot: it tests no checksum and ends at a header it cannot step over.
TEST(WhatBootLacks, IsWhatTheStubsWalkFinds) {
  image::FfsFile Peim;
  Peim.Type = EFI_FV_FILETYPE_PEIM;
  Peim.Sections.push_back(image::Section{EFI_SECTION_RAW, Bytes(16, 0xC3), false});
  image::FfsFile BadChecksum;
  BadChecksum.Name = {0x4e246045, 0xed89, 0x43f7, {0xb8, 0x53, 0xd5, 0x3b, 0x50, 0xe7, 0xcd, 0x1c}};
  BadChecksum.Sections.push_back(image::Section{EFI_SECTION_RAW, Bytes(8, 0x11), false});
  BadChecksum.BadHeaderChecksum = true;
  // Copied with the checksum made right again, so that the state byte is the one thing wrong with
  // this file.
  image::FfsFile Refused = BadChecksum;
  Refused.BadHeaderChecksum = false;
  Refused.RawState = 0x00;  // under erase polarity 1, no state a walk accepts
  const struct {
    const char *What;
    std::vector<image::FfsFile> Files;
    bool BadVolumeChecksum;
    const char *Lacks;  // empty: boots
  } Cases[] = {
      {"sound", {Peim}, false, ""},
      {"volume header checksum wrong", {Peim}, true, ""},
      {"file header checksum wrong before the PEIM", {BadChecksum, Peim}, false, ""},
      {"no PEIM", {BadChecksum}, false, "no PEIM file in the boot volume at 0xFFFE0000"},
      {"a state the walk refuses before the PEIM",
       {Refused, Peim},
       false,
       "the boot volume at 0xFFFE0000 has no boot stub as its top file"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // Assembled here and not by BootableImage because the volume's checksum flag has to be set
    // before AddVolume.
    image::Image Img(kImageSize);
    image::Volume V;
    V.Base = kBootVolume;
    V.Length = 0x100000000ULL - kBootVolume;
    V.BadHeaderChecksum = C.BadVolumeChecksum;
    V.Files = C.Files;
    V.Files.push_back(boot::BootStubFile(FakeStub()));
    boot::PlaceBootStub(V, V.Files.size() - 1);
    Img.AddVolume(V);
    // In the last case the PEIM and the stub are both in the volume, yet the answer is that the
    // stub is lacking: the walk ends at the refused header and does not get to the files behind
    // it.
    const std::string Lacks = boot::WhatBootLacks(Img.Build());
    // The empty case needs an exact comparison. The prefix test below would accept whatever text
    // came back, since every string starts with "".
    if (*C.Lacks == '\0') {
      EXPECT_EQ(Lacks, "");
    } else {
      // rfind with position 0 matches only at the start, so the message may go on after the
      // expected words.
      EXPECT_EQ(Lacks.rfind(C.Lacks, 0), 0u) << Lacks;
    }
  }
}

// Texts are parsed, written as a file in the boot volume and read from the built bytes, in the
// same order. The number survives but not its spelling: area:0xFE comes back as 254. The ":0:null"
// form keeps both its size and its null mark.
TEST(BootQueries, RoundTripThroughTheImage) {
  const std::vector<std::string> Written = {"area:0",         "area:0xFE",           "get:BootTimeout",
                                            "get:Language:4", "get:SafeMode:0:null", "get:X:65536"};
  std::vector<run::Query> Queries;
  for (const std::string &T : Written) Queries.push_back(boot::ParseBootQuery(T));
  image::Image Img = BootableImage({boot::BootQueryFile(Queries)});
  const Bytes Built = Img.Build();
  const auto Read = boot::ReadBootQueries(Built);
  EXPECT_EQ(Texts(Read), (std::vector<std::string>{"--area 0", "--area 254", "--get BootTimeout", "--get Language:4",
                                                   "--get SafeMode:0:null", "--get X:65536"}));
}

TEST(BootQueries, AnImageWithoutThemAsksNothing) {
  EXPECT_TRUE(boot::ReadBootQueries(BootableImage({}).Build()).empty());
  // Blank flash gives an empty list and not an exception, so callers need not look for a volume
  // first.
  EXPECT_TRUE(boot::ReadBootQueries(Bytes(kImageSize, 0xFF)).empty()) << "no boot volume at all";
}

TEST(BootQueries, MalformedQueryDataIsNamed) {
  struct Bad {
    const char *What;
    Bytes Data;
    const char *Message;
  };
  // One valid query serves as the base, and the two damaged copies each break it in a single way.
  Bytes Good = boot::BootQueryBytes({run::GetQuery{u"Name", 4, false}});
  // Names are stored as 16-bit characters, so one character is two bytes.
  Bytes Cut(Good.begin(), Good.end() - 2);  // the name's last character missing
  Bytes Counted = Good;
  // Bytes 0 to 3 are the signature, and the count starts at byte 4.
  Counted[4] = 2;  // two queries announced, one written
  const Bad Cases[] = {
      {"no signature", {'X', 'Q', 'R', 'Y', 0, 0, 0, 0}, "no \"PQRY\" header"},
      {"name cut short", Cut, "name too long or past the data"},
      {"count past the data", Counted, "runs past the data"},
  };
  for (const Bad &C : Cases) {
    image::FfsFile F = boot::BootQueryFile({});
    // Replacing just the section's data leaves the file itself well formed, so the reader finds it
    // as the query file and gets as far as the damaged bytes.
    F.Sections[0].Data = C.Data;
    const Bytes Built = BootableImage({F}).Build();
    try {
      boot::ReadBootQueries(Built, "img");
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << C.What << ": accepted";
    } catch (const image::BuildError &E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << C.What << ": " << E.what();
    }
  }
}

// An area type has to fit a byte, so 256 is the first number too large. The keyword is
// case-sensitive, an empty size after the colon is an error and not a default, and the final check
// uses a name one character over the limit.
TEST(BootQueries, TextsThatAreNoQuery) {
  for (const char *Text :
       {"area:", "area:256", "area:-1", "area:x", "get:", "get:A:", "get:A:4:nul", "fetch:A", "Area:1"}) {
    EXPECT_THROW(boot::ParseBootQuery(Text), run::RunError) << Text;
  }
  EXPECT_THROW(boot::ParseBootQuery("get:" + std::string(BOOT_QUERY_MAX_NAME + 1, 'N')), run::RunError);
}

// Gives each test its own folder with a valid stub.bin in it, and wraps a file list in the
// smallest layout that has one volume. Build returns the image or throws; Error runs the same
// build and turns the outcome into text. SetUp has to run first, because both pass Dir as the
// folder where the layout's file names are looked up.
class BootLayout : public testing::Test {
 protected:
  void SetUp() override {
    Dir = Scratch_.emplace("bootlayout").Dir;
    const Bytes Stub = FakeStub();
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before a test builds from it.
    std::ofstream(Dir / "stub.bin", std::ios::binary).write(reinterpret_cast<const char *>(Stub.data()), Stub.size());
  }
  // A 1 MiB image whose top volume holds Files.
  image::Image Build(const std::string &Files, const std::string &Base = "0xFFFE0000",
                     const std::string &Length = "0x20000") {
    // Files is pasted in as raw JSON, so one string can hold several file objects separated by
    // commas.
    const std::string Text = R"({"size": "1MiB", "volumes": [{"base": ")" + Base + R"(", "length": ")" + Length +
                             R"(", "files": [)" + Files + "]}]}";
    return layout::BuildLayout(Text, "boot.json", Dir);
  }
  // A layout that builds gives "(accepted)", which contains none of the expected messages, so a
  // mistake that goes unnoticed fails its case. Exceptions other than LayoutError are let through
  // and fail the test.
  std::string Error(const std::string &Files, const std::string &Base = "0xFFFE0000",
                    const std::string &Length = "0x20000") {
    try {
      Build(Files, Base, Length);
    } catch (const layout::LayoutError &E) {
      return E.what();
    }
    return "(accepted)";
  }
  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

TEST_F(BootLayout, StubAndQueriesFromTheLayout) {
  image::Image Img = Build(R"({"boot_queries": ["area:1", "get:BootTimeout:2"]}, {"boot_stub": "stub.bin"})");
  const image::FileLayout &Stub = Img.Volumes()[0].Files.back();
  EXPECT_EQ(Stub.FirstSection, BOOT_STUB_BASE);
  EXPECT_EQ(Texts(boot::ReadBootQueries(Img.Build())), (std::vector<std::string>{"--area 1", "--get BootTimeout:2"}));
}

TEST_F(BootLayout, MistakesAreNamedByTheirPath) {
  struct Bad {
    std::string Files;
    std::string Base;
    std::string Length;
    const char *Message;
  };
  // Paths count from 0, so the second query of the first file is files[0].boot_queries[1]. The
  // cases based at 0xFFF00000 end at 0xFFF10000, which lies inside the image but short of 4 GiB,
  // so that volume is not the boot volume.
  const Bad Cases[] = {
      {R"({"boot_queries": ["area:1", "get:A:x"]})", "0xFFFE0000", "0x20000",
       "volumes[0].files[0].boot_queries[1]: query \"get:A:x\": size \"x\" is not a number"},
      {R"({"boot_stub": "stub.bin", "offset": 0})", "0xFFFE0000", "0x20000",
       "volumes[0].files[0].boot_stub: a \"boot_stub\" file takes no"},
      {R"({"boot_stub": "stub.bin", "boot_queries": []})", "0xFFFE0000", "0x20000", "give one of"},
      {R"({"boot_stub": "missing.bin"})", "0xFFFE0000", "0x20000", "no such file"},
      {R"({"boot_stub": "stub.bin"})", "0xFFF00000", "0x10000", "must end at 4 GiB"},
      // Query files the stub would never read, which would boot with no queries.
      {R"({"boot_queries": ["area:1"], "name": "01234567-89ab-cdef-0123-456789abcdef"})", "0xFFFE0000", "0x20000",
       "volumes[0].files[0].name: the builder names the query file 89476454-9887-4b7c-8c23-58a8a2bd7ff0"},
      {R"({"boot_queries": ["area:1"]}, {"boot_queries": ["area:2"]})", "0xFFFE0000", "0x20000",
       "volumes[0].files[1].boot_queries: a second query file"},
      {R"({"boot_queries": ["area:1"]})", "0xFFF00000", "0x10000",
       "volumes[0].files[0].boot_queries: the boot stub reads the query file only from the boot volume"},
  };
  for (const Bad &C : Cases) {
    const std::string Message = Error(C.Files, C.Base, C.Length);
    EXPECT_NE(Message.find(C.Message), std::string::npos) << C.Files << " gave: " << Message;
    // Every message must start with the name given to BuildLayout, so the user can tell which
    // layout is wrong.
    EXPECT_EQ(Message.rfind("boot.json: ", 0), 0u) << Message;
  }
}

TEST_F(BootLayout, BuildOutputsAreFoundInTheFirmwareFolder) {
  const fs::path Firmware = Dir / "out";
  fs::create_directories(Firmware);
  // Moved, not copied: the layout's own folder no longer has the stub, so the first attempt must
  // fail and the second can succeed only through the variable.
  fs::rename(Dir / "stub.bin", Firmware / "stub.bin");
  EXPECT_NE(Error(R"({"boot_stub": "stub.bin"})").find("no such file"), std::string::npos);
  // The variable is a colon-separated list. Its first folder does not exist, which checks that the
  // search goes on to the next one.
  setenv("PORTOLAN_FIRMWARE_DIR", ("/nonexistent:" + Firmware.string()).c_str(), 1);
  EXPECT_NO_THROW(Build(R"({"boot_stub": "stub.bin"})"));
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // folder.
  unsetenv("PORTOLAN_FIRMWARE_DIR");
}

// The bootable twin describes the same part as the sample, plus the boot files.
TEST(SampleBootLayout, IsTheSampleWithBootFilesAdded) {
  using nlohmann::json;
  auto Load = [](const char *Name) {
    std::ifstream In(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / Name);
    json J = json::parse(In);
    // Comments say different things; what they describe must not.
    std::function<void(json &)> Strip = [&](json &Node) {
      if (Node.is_object()) {
        Node.erase("comment");
        for (auto &[Key, Value] : Node.items()) Strip(Value);
      } else if (Node.is_array()) {
        for (json &Item : Node) Strip(Item);
      }
    };
    Strip(J);
    return J;
  };
  json Sample = Load("sample-layout.json");
  json Twin = Load("sample-boot-layout.json");
  // References, not copies: emptying these lists further down changes Sample and Twin themselves.
  json &SampleFiles = Sample["volumes"].back()["files"];
  json &TwinFiles = Twin["volumes"].back()["files"];
  // Fatal when it fails, since the loop below indexes TwinFiles by the sample's count.
  ASSERT_GE(TwinFiles.size(), SampleFiles.size());
  for (std::size_t I = 0; I < SampleFiles.size(); ++I) EXPECT_EQ(TwinFiles[I], SampleFiles[I]);
  std::vector<std::string> Added;
  // JSON objects here keep their keys sorted, so begin() is the alphabetically first key of the
  // file, not the first one written in the layout.
  for (std::size_t I = SampleFiles.size(); I < TwinFiles.size(); ++I) Added.push_back(TwinFiles[I].begin().key());
  EXPECT_EQ(Added, (std::vector<std::string>{"pe32", "boot_queries", "boot_stub"}));
  // The file lists have been compared above. With both emptied, one comparison covers everything
  // else, and the added boot files do not count as a difference.
  SampleFiles = json::array();
  TwinFiles = json::array();
  EXPECT_EQ(Twin, Sample) << "the twin has drifted from examples/sample-layout.json";
}

// The bootable sample as a foreign parser and our inspector see it: the boot
// volume is one unbroken run of files ending in PI's volume top file, with a
// pad file where the stub's pinned place leaves a gap.
TEST(SampleBootLayout, BuildsAVolumeThatUefiExtractAndInspectFindSound) {
  const fs::path Firmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";
  if (!fs::exists(Firmware / "portolan.efi") || !fs::exists(Firmware / "portolan-boot.bin")) {
    GTEST_SKIP() << "the IA-32 firmware is not built";
  }
  // The sample names the firmware by file name, so the build output folder has to be on the search
  // path before the layout is built.
  setenv("PORTOLAN_FIRMWARE_DIR", Firmware.c_str(), 1);
  image::Image Img = layout::BuildLayoutFile(fs::path(PORTOLAN_SOURCE_DIR) / "examples" / "sample-boot-layout.json");
  unsetenv("PORTOLAN_FIRMWARE_DIR");
  const image::VolumeLayout &Boot = Img.Volumes().back();
  ASSERT_EQ(std::uint64_t{Boot.Base} + Boot.Length, 0x100000000ULL);
  // Files and pad files, in address order, leave no gap up to 4 GiB.
  std::vector<image::FileLayout> All = Boot.Files;
  // The builder records its pad files apart from the layout's files, so the two lists are joined
  // and sorted before the walk.
  All.insert(All.end(), Boot.PadFiles.begin(), Boot.PadFiles.end());
  std::sort(All.begin(), All.end(), [](const auto &A, const auto &B) { return A.Address < B.Address; });
  std::uint64_t Walk = Boot.FirstFile;
  for (const image::FileLayout &F : All) {
    EXPECT_EQ(F.Address, Walk) << "a gap before the file at " << F.Address;
    // Steps by OccupiedSize and not Size, because the next file has to start exactly where this
    // one's space ends. The sum is 64-bit so that the last step can reach 0x100000000.
    Walk = std::uint64_t{F.Address} + F.OccupiedSize;
  }
  EXPECT_EQ(Walk, 0x100000000ULL);
  const Bytes Built = Img.Build();
  // Turns an address into an offset by its distance from 4 GiB: in an 8 MiB image a file at
  // 0xFFFFF000 is at 0x800000 - 0x1000 = 0x7FF000. A file's header starts with its 16-byte name
  // GUID, which is what gets compared.
  const std::size_t Top = Built.size() - (0x100000000ULL - All.back().Address);
  EXPECT_TRUE(std::equal(Built.begin() + Top, Built.begin() + Top + 16,
                         reinterpret_cast<const std::uint8_t *>(&gEfiFfsVolumeTopFileGuid)));

  const inspect::Report R = inspect::InspectImage(Built, {}, "sample-boot.img");
  for (const inspect::Finding &F : R.Findings) {
    // Findings below Warning are allowed; a warning or worse fails and prints its region.
    EXPECT_LT(F.Severity, inspect::Level::Warning) << F.Region << ": " << F.Message;
  }

  // Checked this late so that the layout walk and the inspector's findings are still tested where
  // UEFIExtract is not installed.
  if (!test::HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract (uefitool-cli) not installed";
  test::Scratch S("uefiextract");
  test::WriteBytes(S / "boot.img", Built);
  const test::UefiExtractReport U = test::RunUefiExtract(S / "boot.img");
  EXPECT_EQ(U.Exit, 0) << U.Messages;
  // The exit code alone is not enough: a parser can finish normally and still print complaints, so
  // its messages must be empty too.
  EXPECT_EQ(U.Messages, "") << "UEFIExtract complains";
  EXPECT_NE(U.Listing.find("1BA0062E-C779-4582-8566-336AE8F78F09 | Volume Top File"), std::string::npos) << U.Listing;
}

}  // namespace
