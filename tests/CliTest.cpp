// SPDX-License-Identifier: Apache-2.0
// The portolan command as a user drives it: each subcommand's main path, its
// exit statuses, and the one-line messages for bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "flash/FirmwareWindow.h"
#include "image/ImageBuilder.h"
#include "run/Run.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/XmlCheck.h"
#include "text/HexText.h"

namespace portolan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built portolan binary through the shell, one process per call, and checks its exit
// status, stdout and stderr. The fixture gives each test a scratch directory; Run redirects both
// streams into files there and reads them back into a Result, so a later call does not disturb an
// earlier Result. Exit 0 stands for success, 1 for a run or inspection that finished with a bad
// outcome, and 2 for refused input, which ExpectUsageError checks in one place. Tests with many
// bad inputs keep them in a local table of arguments and expected message.
const fs::path kPortolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
const fs::path kSource = PORTOLAN_SOURCE_DIR;

struct Result {
  // Stays -1 until Run fills it in, a value no exit status can take.
  int Exit = -1;
  std::string Out, Err;
};

// Makes one literal shell word. A single quote cannot be escaped inside single quotes, so each one
// closes the string, adds \' and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string &S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

using test::ReadText;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a missing binary gives this one message
    // instead of a string of shell errors.
    ASSERT_TRUE(fs::exists(kPortolan)) << kPortolan << " is not built";
    Dir = Scratch_.emplace("cli").Dir;
  }
  // A test may have stepped into Dir; out of it before it goes.
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }

  // The files "out" and "err" in Dir are overwritten by each call, so a test must not use those
  // names for its own input.
  Result Run(const std::vector<std::string> &Args) {
    std::string Command = Quote(kPortolan.string());
    // Each argument is quoted on its own, so spaces, quotes and shell characters reach the program
    // unchanged.
    for (const std::string &A : Args) Command += " " + Quote(A);
    Command += " >" + Quote((Dir / "out").string()) + " 2>" + Quote((Dir / "err").string());
    const int Status = std::system(Command.c_str());
    Result R;
    // A death by signal is mapped as shells do it, 128 plus the signal number: SIGSEGV (11) gives
    // 139. A crash therefore can't pass for one of the program's own statuses 0, 1 and 2.
    R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    R.Out = ReadText(Dir / "out");
    R.Err = ReadText(Dir / "err");
    return R;
  }

  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned. Binary mode and the string's own length let NUL bytes through.
  fs::path Write(const std::string &Name, const std::string &Text) {
    std::ofstream(Dir / Name, std::ios::binary) << Text;
    return Dir / Name;
  }
  fs::path WriteImage(const std::string &Name, const image::Bytes &Bytes) {
    return Write(Name, std::string(Bytes.begin(), Bytes.end()));
  }

  // Optional so that the directory is made in SetUp, after the check for the binary, and not when
  // the fixture is constructed.
  std::optional<test::Scratch> Scratch_;
  fs::path Dir;
};

// The message is one line on stderr, and nothing is half-printed on stdout.
void ExpectUsageError(const Result &R, const std::string &Message) {
  EXPECT_EQ(R.Exit, 2) << R.Err;
  EXPECT_NE(R.Err.find(Message), std::string::npos) << R.Err;
  EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  EXPECT_TRUE(R.Out.empty()) << R.Out;
}

TEST_F(Cli, RunOnTheSampleSucceedsAndBothPpisAnswer) {
  // No image path is given, so this runs on the sample built into the program. The expected texts
  // cover the entry status, where the table was found, one HOB and the answers of both PPIs.
  const Result R = Run({"run", "--area", "1", "--get", "BootTimeout", "--get", "Language"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  for (const char *Text : {"entry        EFI_SUCCESS (0x00000000)", "found in the fixed volume at 0xFF9B0000",
                           "flash map HOB: type 0x01 (main firmware area), base 0xFF9C0000",
                           "FindAreaEntries(0x01): EFI_SUCCESS", "5 as u16", "L\"fr-FR\""}) {
    EXPECT_NE(R.Out.find(Text), std::string::npos) << Text << "\n" << R.Out;
  }
}

TEST_F(Cli, RunJsonHasEveryKeyWithItsType) {
  // Area and variable queries are interleaved on purpose: the report must keep command-line order,
  // which the Q[0] to Q[5] checks below rely on.
  const Result R = Run({"run", "--json", "--area", "1", "--get", "BootTimeout", "--area", "0x42", "--get",
                        "PlatformName:4", "--get", "FastBoot:1:null", "--get", "RecoveryTimeout:2"});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const json J = json::parse(R.Out);
  // rfind with position 0 is a prefix test. The rest may hold only digits and upper-case A to F,
  // so lower-case hex fails.
  auto IsHex = [](const json &V) {
    return V.is_string() && V.get<std::string>().rfind("0x", 0) == 0 &&
           V.get<std::string>().find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
  };
  EXPECT_EQ(J["status"], "0x00000000");
  EXPECT_EQ(J["status_name"], "EFI_SUCCESS");
  EXPECT_EQ(J["boot_fv"], "0xFFFE0000");
  // The 8 MiB sample starts at 4 GiB - 8 MiB = 0xFF800000. The window begins there or at the
  // host's flash base, whichever is higher, so the expected values follow the machine the test
  // runs on. The size needs the 64-bit constant because 4 GiB does not fit in 32 bits: a window
  // from 0xFF800000 is 0x800000 bytes.
  const std::uint32_t Window = std::max<std::uint32_t>(host::FirmwareFlashBase(), 0xFF800000);
  EXPECT_EQ(J["flash_window"], (json{{"base", text::HexText(Window, 8)},
                                     {"size", 0x100000000ull - Window},
                                     {"flash_base", text::HexText(host::FirmwareFlashBase(), 8)},
                                     {"image_base", "0xFF800000"}}));
  // Offset 0x148 into the volume at 0xFF9B0000, the volume the text report names.
  EXPECT_EQ(J["located"]["flash_map"], "0xFF9B0148");
  EXPECT_TRUE(IsHex(J["located"]["file_data_base"]));
  EXPECT_TRUE(J["located"]["file_data_size"].is_number_unsigned());
  EXPECT_EQ(J["boot_mode"], (json{{"before", 0}, {"after", 0}}));

  ASSERT_TRUE(J["hobs"].is_array());
  EXPECT_EQ(J["hobs"].front()["type"], 1);  // the PHIT
  // Type 0xFFFF is the end-of-list HOB, a bare 8-byte header, so the list was walked to its end.
  EXPECT_EQ(J["hobs"].back(), (json{{"type", 0xFFFF}, {"length", 8}}));
  int GuidHobs = 0;
  for (const json &H : J["hobs"]) {
    // These entries stand for several HOBs and carry a count and a byte total, so the length check
    // below does not apply to them.
    if (H["type"] == 7) {  // a run of pool HOBs, summarised
      EXPECT_TRUE(H["count"].is_number_unsigned() && H["bytes"].is_number_unsigned()) << H;
      continue;
    }
    EXPECT_TRUE(H["type"].is_number_unsigned() && H["length"].is_number_unsigned());
    if (H["type"] == 4) {
      ++GuidHobs;
      // A GUID in text form: 32 hex digits and 4 hyphens.
      EXPECT_EQ(H["name"].get<std::string>().size(), 36u);
      // The payload is hex, two digits a byte, and leaves out the 8-byte HOB header and the
      // 16-byte GUID. A HOB of length 32 would show 8 bytes as 16 digits.
      EXPECT_EQ(H["payload"].get<std::string>().size(), 2 * (H["length"].get<std::size_t>() - 24));
    } else {
      EXPECT_FALSE(H.contains("name"));
    }
  }
  EXPECT_EQ(GuidHobs, 6);  // five areas and the file data

  ASSERT_EQ(J["ppis"].size(), 2u);
  EXPECT_EQ(J["ppis"][0],
            (json{{"guid", "f34c2fa0-de88-4270-8414-961222f4521c"}, {"flags", "0x80000010"}, {"ppi_null", false}}));
  EXPECT_EQ(J["ppis"][1]["guid"], "7e63ad81-c6cd-49bd-a175-4db3ac073243");
  ASSERT_FALSE(J["calls"].empty());
  for (const json &C : J["calls"]) EXPECT_TRUE(C["service"].is_string() && IsHex(C["status"]));

  const json &Q = J["queries"];
  ASSERT_EQ(Q.size(), 6u);  // in command-line order
  EXPECT_EQ(Q[0]["area"], 1);
  EXPECT_EQ(Q[0]["status"], "0x00000000");
  EXPECT_EQ(Q[0]["num_entries"], 1);
  EXPECT_EQ(Q[0]["hob_index"], 4);
  // 0xFF9C0000 + 0x620000 = 0xFFFE0000: the main area ends where the boot volume begins.
  EXPECT_EQ(Q[0]["entry"], (json{{"attributes", 5},
                                 {"base", "0xFF9C0000"},
                                 {"length", "0x620000"},
                                 {"file_system_guid", "8f644fa9-e850-4db1-9ce2-0b44698e8da4"}}));
  EXPECT_EQ(Q[1]["get"], "BootTimeout");
  // No size was given on the command line, so the tool asks for the size first. That call shows up
  // as size_query, with EFI_BUFFER_TOO_SMALL and the 2 bytes needed, and the values beside it
  // belong to the second call, which fetched the data.
  EXPECT_EQ(Q[1]["size_in"], nullptr);
  EXPECT_EQ(Q[1]["status"], "0x00000000");
  EXPECT_EQ(Q[1]["size_out"], 2);
  // Bytes in memory order: 05 00 is the little-endian u16 5.
  EXPECT_EQ(Q[1]["data"], "0500");
  EXPECT_EQ(Q[1]["size_query"], (json{{"status", "0x80000005"}, {"size_out", 2}}));
  // A type nobody publishes: both out-values untouched.
  EXPECT_EQ(Q[2]["status"], "0x8000000E");
  EXPECT_EQ(Q[2]["num_entries"], nullptr);
  EXPECT_EQ(Q[2]["hob_index"], nullptr);
  EXPECT_EQ(Q[2]["entry"], nullptr);
  // An explicit size is passed on as it is. 4 bytes are too few for the 21 needed, so the status
  // is EFI_BUFFER_TOO_SMALL, size_out gives the real size and there is no data.
  EXPECT_EQ(Q[3]["size_in"], 4);
  EXPECT_EQ(Q[3]["status"], "0x80000005");
  EXPECT_EQ(Q[3]["size_out"], 21);
  EXPECT_EQ(Q[3]["data"], nullptr);
  EXPECT_EQ(Q[4]["data_null"], true);  // fits in the primary store: on to the fallback, which lacks it
  EXPECT_EQ(Q[4]["status"], "0x8000000E");
  EXPECT_EQ(Q[5]["data"], "1E00");  // only in the fallback store
  for (const json &O : Q) {
    EXPECT_TRUE(IsHex(O["status"]));
    EXPECT_TRUE(O["ppi_located"].get<bool>());
  }
}

TEST_F(Cli, RunJsonIsTheSameOnEveryRun) {
  const std::vector<std::string> Args = {"run", "--json", "--area", "0", "--get", "Language"};
  const Result A = Run(Args);
  const Result B = Run(Args);
  ASSERT_EQ(A.Exit, 0);
  // Compared byte for byte, so anything that varies between processes, such as a host pointer or a
  // time, must stay out of the report.
  EXPECT_EQ(A.Out, B.Out);
}

TEST_F(Cli, RunReportsFailuresAndRecovery) {
  // InstallPpi fails on its first call: the flash map PPI's installation.
  Result R = Run({"run", "--json", "--fail", "InstallPpi:1", "--area", "1"});
  EXPECT_EQ(R.Exit, 1) << R.Err;
  json J = json::parse(R.Out);
  // The --fail argument named no status, so this is the default for an injected failure.
  EXPECT_EQ(J["status"], "0x80000009");
  EXPECT_EQ(J["status_name"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(J["ppis"].empty());
  // The flash map PPI was never installed, so the area query has nothing to call and says so.
  EXPECT_EQ(J["queries"][0]["ppi_located"], false);
  EXPECT_EQ(J["located"]["flash_map"], "0xFF9B0148");  // the search itself runs fault-free

  // The third field replaces the default status: EFI_DEVICE_ERROR is the 0x80000007 checked below.
  R = Run({"run", "--json", "--fail", "CreateHob:1:EFI_DEVICE_ERROR", "--boot-mode", "0x11", "--hob-fill", "0x3C"});
  EXPECT_EQ(R.Exit, 0) << R.Err;  // the area HOB is missing; the entry goes on
  J = json::parse(R.Out);
  // Boot mode 0x11 comes from the command line and must still be there afterwards, since nothing
  // here calls for recovery.
  EXPECT_EQ(J["boot_mode"], (json{{"before", 0x11}, {"after", 0x11}}));
  auto FirstCreateHob =
      std::find_if(J["calls"].begin(), J["calls"].end(), [](const json &C) { return C["service"] == "CreateHob"; });
  // Fatal, because the iterator is dereferenced on the next line.
  ASSERT_NE(FirstCreateHob, J["calls"].end());
  EXPECT_EQ((*FirstCreateHob)["status"], "0x80000007");
  EXPECT_EQ(J["ppis"].size(), 1u);  // no store area HOB, so no configuration PPI

  // A main volume damaged on purpose sends the boot to recovery.
  const fs::path Layout = Write("recovery.json", R"({
    "size": "1MiB",
    "volumes": [
      {"base": "0xFFFE0000", "length": "0x10000", "files": [{"name": "gFlashMapFileGuid",
        "sections": [{"content": {"flash_map": {"entries": [{"kind": 0, "area_type": 1, "base": "0xFFF00000", "length": "0x10000"}]}}}]}]},
      {"base": "0xFFFF0000", "length": "0x10000"}]
  })");
  // A 1 MiB part starts at 0xFFF00000. The table in the volume at 0xFFFE0000 puts the main area
  // there, but the layout places no volume at that address, so the area holds nothing but erased
  // flash.
  ASSERT_EQ(Run({"build", Layout.string(), "-o", (Dir / "recovery.img").string()}).Exit, 0);
  // 2^32 is the first value that no longer fits, and must be refused, not cut down to 0.
  R = Run({"run", (Dir / "recovery.img").string(), "--json", "--boot-fv", "0x100000000"});
  ExpectUsageError(R, "--boot-fv: 0x100000000 does not fit in 32 bits");
  // No volume at 0xFF9B0000 in a 1 MiB part: the volume one step below the boot volume holds the table.
  R = Run({"run", (Dir / "recovery.img").string(), "--json"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  J = json::parse(R.Out);
  // 0x20 is the PI boot mode for recovery.
  EXPECT_EQ(J["boot_mode"]["after"], 0x20);
  EXPECT_EQ(J["located"]["stage"], "volume_below_boot");
  EXPECT_EQ(J["ppis"][0]["guid"], "17ee496a-d8e4-4b9a-94d1-ce8272300850");
  EXPECT_EQ(J["ppis"][0]["ppi_null"], true);
  // The main area's HOB is never made (a success without a HOB): its volume is
  // tested from the table all the same.
  R = Run({"run", (Dir / "recovery.img").string(), "--json", "--fail", "CreateHob:1:EFI_SUCCESS"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  J = json::parse(R.Out);
  EXPECT_EQ(J["boot_mode"]["after"], 0x20);
  EXPECT_EQ(J["ppis"].size(), 2u);

  // On the sample the first CreateHob is the store area's: a success without a
  // HOB stops the table there, and nothing is written through the null pointer.
  R = Run({"run", "--json", "--fail", "CreateHob:1:EFI_SUCCESS"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  J = json::parse(R.Out);
  EXPECT_EQ(J["ppis"].size(), 1u);
}

TEST_F(Cli, RunRefusesBadInput) {
  // 5000 is no multiple of 4096, so the size check refuses this one.
  const fs::path Odd = Write("odd.img", std::string(5000, '\xFF'));
  // One 4 KiB block over 16 MiB: still aligned, so the limit is what refuses it and not the
  // alignment check.
  const fs::path Big = WriteImage("big.img", image::Bytes((16u << 20) + 4096, 0xFF));
  // 64 KiB has a valid size, but with every byte erased there is no volume to take as the boot
  // volume.
  const fs::path Blank = WriteImage("blank.img", image::Bytes(0x10000, 0xFF));
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case Cases[] = {
      {{"run", (Dir / "missing.img").string()}, "missing.img"},
      {{"run", Odd.string()}, "odd.img: size 5000 bytes is not a multiple of 4 KiB"},
      {{"run", Big.string()}, "big.img"},
      {{"run", Blank.string()}, "give the boot volume with --boot-fv ADDR"},
      {{"run", "--fail", "CreateHob"}, "--fail \"CreateHob\": expected SERVICE:N[:STATUS]"},
      {{"run", "--fail", "LocatePpi:1"}, "unknown service \"LocatePpi\""},
      {{"run", "--fail", "CreateHob:0"}, "call number \"0\" is not a number from 1 up"},
      {{"run", "--fail", "CreateHob:1:EFI_BOGUS"}, "unknown status \"EFI_BOGUS\""},
      {{"run", "--get", ":4"}, "--get \":4\": empty variable name"},
      {{"run", "--get", "A:x"}, "size \"x\" is not a number"},
      {{"run", "--get", "A:4:nil"}, "expected NAME:SIZE:null"},
      {{"run", "--area", "256"}, "--area: 256 does not fit in 8 bits"},
      {{"run", "--heap", "12"}, "--heap: 12 is outside 4 KiB to 256 MiB"},
      {{"run", "--flash-base", "0xFF800800"}, "--flash-base: 0xFF800800 is not on a 4 KiB boundary"},
      {{"run", "--flash-base", "0x100000000"}, "--flash-base"},
      {{"run", "--frobnicate"}, "--frobnicate"},
      {{"frobnicate"}, "portolan"},
  };
  for (const Case &C : Cases) {
    // Names the offending argument in a failure, as all cases share the same assertions.
    SCOPED_TRACE(C.Args.back());
    ExpectUsageError(Run(C.Args), C.Message);
  }
  // With the boot volume given, a blank part simply has no table.
  const Result R = Run({"run", Blank.string(), "--boot-fv", "0xFFFF0000"});
  // 1, not 2: the input was accepted and the module ran, but its entry returned an error, which is
  // reported on stdout.
  EXPECT_EQ(R.Exit, 1);
  EXPECT_NE(R.Out.find("EFI_NOT_FOUND (0x8000000E)"), std::string::npos) << R.Out;
}

TEST_F(Cli, BuildReproducesTheEmbeddedSample) {
  const fs::path Built = Dir / "built.img", Embedded = Dir / "embedded.img";
  ASSERT_EQ(Run({"build", (kSource / "examples/sample-layout.json").string(), "-o", Built.string()}).Exit, 0);
  ASSERT_EQ(Run({"sample", "-o", Embedded.string()}).Exit, 0);
  const std::string A = ReadText(Built), B = ReadText(Embedded);
  EXPECT_EQ(A.size(), 8u << 20);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 8 MiB strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(A == B) << "portolan build of the sample layout differs from the image built into portolan";
}

TEST_F(Cli, BuildNamesWhatIsWrongInTheLayout) {
  struct Case {
    std::string Json, Message;
  };
  const Case Cases[] = {
      {"{\n  \"size\": 4096,\n  \"raw\": [\n    {\"address\": 1,}\n  ]\n}",
       "layout.json:4:19: malformed JSON: syntax error while parsing object key"},
      {R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x2000"}, {"base": "0xFFFF1000", "length": "0x1000"}]})",
       "layout.json: volumes[1]: overlaps volume 0 (0xFFFF0000) at 0xFFFF1000"},
      {R"({"size": 4096, "erase": 0})", "layout.json: erase: unknown key (expected one of: size, erase_byte, "},
      {R"({"size": 65536, "volumes": [{"base": "0xFFFF0000", "length": "0x1000", "files": [{"name": "xyz"}]}]})",
       "layout.json: volumes[0].files[0].name: bad GUID \"xyz\""},
      {R"({"size": 5000})", "layout.json: size: image size 0x1388 is not a non-zero multiple of 4 KiB"},
      {R"({"size": "32MiB"})", "layout.json: size: image size 0x2000000 is over 16 MiB"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Json);
    const fs::path Layout = Write("layout.json", C.Json);
    // The layout is then named by a relative path, so the message must begin with plain
    // "layout.json". TearDown leaves the directory again.
    fs::current_path(Dir);
    ExpectUsageError(Run({"build", "layout.json", "-o", "out.img"}), "portolan build: " + C.Message);
    // A refused layout must not leave an output file behind. The name is the same for all cases,
    // so a file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(Dir / "out.img"));
  }
  ExpectUsageError(Run({"build", (Dir / "none.json").string(), "-o", (Dir / "x.img").string()}),
                   "none.json: no such file");
  ExpectUsageError(Run({"build", (kSource / "examples/sample-layout.json").string(), "-o", "/no/such/dir/x.img"}),
                   "cannot write /no/such/dir/x.img: No such file or directory");
}

TEST_F(Cli, InspectExitStatusFollowsTheWorstFinding) {
  ASSERT_EQ(Run({"sample", "-o", (Dir / "sample.img").string()}).Exit, 0);
  Result R = Run({"inspect", (Dir / "sample.img").string()});
  EXPECT_EQ(R.Exit, 0) << R.Out;
  EXPECT_NE(R.Out.find("Flash map tables (1), the module uses 0xFF9B0148"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("\"PlatformName\""), std::string::npos);

  R = Run({"inspect", "--json", (Dir / "sample.img").string()});
  EXPECT_EQ(R.Exit, 0);
  // Agrees with exit status 0: findings below error are allowed in the sample, an error is not.
  EXPECT_NE(json::parse(R.Out)["verdict"], "error");

  // The same sample with its main volume's first file damaged.
  std::string Bytes = ReadText(Dir / "sample.img");
  // The image ends at 4 GiB and is 8 MiB long, so file offset = address - 0xFF800000: here
  // 0x1C0078, plus 16 to step over the GUID that opens an FFS file header. Flipping one bit is
  // enough to make the header checksum wrong.
  Bytes[0xFF9C0078 - 0xFF800000 + 16] ^=
      0x01;  // header checksum byte of the main volume's first file, after the extension header's pad file
  const fs::path Broken = Write("broken.img", Bytes);
  R = Run({"inspect", Broken.string()});
  // An error finding gives 1 with the report still on stdout; the unreadable images below give 2
  // and no report.
  EXPECT_EQ(R.Exit, 1);
  EXPECT_NE(R.Out.find("holds no sound firmware volume"), std::string::npos) << R.Out;

  ExpectUsageError(Run({"inspect", (Dir / "missing.img").string()}), "missing.img");
  ExpectUsageError(Run({"inspect", Write("odd.img", "abc").string()}), "odd.img");
}

TEST_F(Cli, InspectAndMapRefuseUnusableImages) {
  const fs::path Odd = Write("odd.img", std::string(5000, '\xFF'));
  // 16777216 + 4096 = 16781312, the byte count in the messages below.
  const fs::path Big = WriteImage("big.img", image::Bytes((16u << 20) + 4096, 0xFF));
  const std::string Svg = (Dir / "m.svg").string();
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case Cases[] = {
      {{"inspect", (Dir / "missing.img").string()}, "missing.img: no such file"},
      {{"inspect", Odd.string()}, "odd.img: size 5000 bytes is not a multiple of 4 KiB"},
      {{"inspect", Big.string()}, "big.img: size 16781312 bytes is over the 16 MiB limit"},
      {{"inspect", Dir.string()}, "not a regular file"},
      {{"map", (Dir / "missing.img").string(), "-o", Svg}, "missing.img: no such file"},
      {{"map", Odd.string(), "-o", Svg}, "odd.img: size 5000 bytes is not a multiple of 4 KiB"},
      {{"map", Big.string(), "-o", Svg}, "big.img: size 16781312 bytes is over the 16 MiB limit"},
  };
  for (const Case &C : Cases) {
    // Both the subcommand and the path, since inspect and map are given the same images.
    SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
    const Result R = Run(C.Args);
    ExpectUsageError(R, C.Message);
    // rfind at position 0 demands the prefix at the very start, so the message names the
    // subcommand that failed.
    EXPECT_EQ(R.Err.rfind("portolan " + C.Args[0] + ": ", 0), 0u) << R.Err;
    // Svg is shared by the map cases; it must not exist after a refusal, and inspect must not
    // create it either.
    EXPECT_FALSE(fs::exists(Svg));
  }
  ASSERT_EQ(Run({"sample", "-o", (Dir / "sample.img").string()}).Exit, 0);
  ExpectUsageError(Run({"map", (Dir / "sample.img").string(), "-o", "/no/such/dir/m.svg"}),
                   "portolan map: cannot write /no/such/dir/m.svg: No such file or directory");
}

TEST_F(Cli, MapDrawsTheSample) {
  ASSERT_EQ(Run({"sample", "-o", (Dir / "sample.img").string()}).Exit, 0);
  const Result R = Run({"map", (Dir / "sample.img").string(), "-o", (Dir / "map.svg").string()});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const std::string Svg = ReadText(Dir / "map.svg");
  // The document starts with the svg element itself, with no XML declaration before it.
  EXPECT_EQ(Svg.rfind("<svg ", 0), 0u);
  // An empty string means no problem was found; otherwise the failure output shows what XmlProblem
  // reported.
  EXPECT_EQ(test::XmlProblem(Svg), "");
  // Texts from different parts of the drawing: areas, an address range, a variable store and a
  // volume. 0x620000 bytes are 6272 KiB.
  for (const char *Text : {"area [3] main (type 0x01)", "0xFF9C0000 + 0x620000 (6272 KiB)", "primary store, 14 records",
                           "volume, holds the flash map, 1 file", "area [0] config_store_area (Kind 1, type 0x02)"}) {
    EXPECT_NE(Svg.find(Text), std::string::npos) << Text;
  }
  ExpectUsageError(Run({"map", (Dir / "missing.img").string(), "-o", (Dir / "m.svg").string()}), "missing.img");
  // --flash-base as for run and inspect: the window drawn.
  ASSERT_EQ(
      Run({"map", (Dir / "sample.img").string(), "--flash-base", "0xFF9C0000", "-o", (Dir / "cut.svg").string()}).Exit,
      0);
  // The window starts at the given base and runs to 4 GiB: 0x100000000 - 0xFF9C0000 = 0x640000
  // bytes, or 6400 KiB.
  EXPECT_NE(ReadText(Dir / "cut.svg").find(": flash window 0xFF9C0000-0xFFFFFFFF (6400 KiB)</text>"),
            std::string::npos);
  // 0x800 is half a 4 KiB step, so the base is refused. The relative m.svg is therefore not
  // expected to be written.
  ExpectUsageError(Run({"map", (Dir / "sample.img").string(), "--flash-base", "0xFF9C0800", "-o", "m.svg"}),
                   "--flash-base: 0xFF9C0800 is not on a 4 KiB boundary");
}

TEST_F(Cli, VersionAndUnknownSubcommands) {
  const Result V = Run({"--version"});
  EXPECT_EQ(V.Exit, 0) << V.Err;
  // regex_match must cover the whole output, so extra lines or a missing newline fail. The
  // revision may be any text without spaces or a closing parenthesis.
  EXPECT_TRUE(std::regex_match(V.Out, std::regex(R"(portolan \d+\.\d+\.\d+ \(revision [^)\s]+\)\n)"))) << V.Out;
  // "runn" and "Run" show that names are matched in full and with their case. The --json that
  // follows must not draw the complaint away from the unknown word.
  for (const char *Word : {"frob", "runn", "Run"}) {
    const Result R = Run({Word, "--json"});
    ExpectUsageError(R, "portolan " + std::string(Word) + ": unknown subcommand '" + Word + "'");
    EXPECT_NE(R.Err.find("run, build, inspect, map, sample, boot"), std::string::npos) << R.Err;
  }
}

// What boot refuses before QEMU starts, and a QEMU that is not there; booting
// itself is tests/BootStubTest's and tests/BootDiffTest's.
TEST_F(Cli, BootRefusesWhatItCannotBoot) {
  // One erased 4 KiB block: the size is acceptable, so the cases using it get as far as the check
  // they are meant for.
  const fs::path Image = Write("some.img", std::string(4096, '\xFF'));
  const fs::path Fifo = Dir / "fifo";
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The command
  // has to look at the file type before it opens the path, or this case would hang.
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  const fs::path Sample = Dir / "sample.img";
  ASSERT_EQ(Run({"sample", "-o", Sample.string()}).Exit, 0);
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case Cases[] = {
      {{"boot"}, "IMAGE is required"},
      {{"boot", (Dir / "missing.img").string()}, "missing.img: no such file"},
      {{"boot", Fifo.string()}, "fifo: not a regular file"},
      {{"boot", Dir.string()}, ": not a regular file"},
      {{"boot", Image.string(), "--timeout", "soon"}, "timeout \"soon\" is not a whole number of seconds"},
      {{"boot", Image.string(), "--timeout", "0"}, "timeout \"0\" is not a whole number of seconds"},
      {{"boot", Image.string(), "--qemu", "no-such-qemu-here"}, "no-such-qemu-here not found (Debian package"},
      // Refused before QEMU starts (true stands in for it), not after the timeout.
      {{"boot", Image.string(), "--qemu", "true"}, "some.img: no firmware volume ends at its end (4 GiB)"},
      {{"boot", Sample.string(), "--qemu", "true"},
       "sample.img: the boot volume at 0xFFFE0000 has no boot stub as its top file"},
  };
  for (const Case &C : Cases) {
    // For a case without options this is the image path, otherwise the last option's value.
    SCOPED_TRACE(C.Args.back());
    const Result R = Run(C.Args);
    ExpectUsageError(R, C.Message);
    EXPECT_EQ(R.Err.rfind("portolan boot: ", 0), 0u) << R.Err;
  }
}

}  // namespace
}  // namespace portolan
