// Every input that once broke a fuzz target, and every seed the seed generator
// writes, replayed through the target's body in the normal build: the bodies'
// invariants then guard the module here as they do under the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/Seeds.h"

namespace portolan::fuzz {

// Test names and messages show the target, not the struct's bytes.
void PrintTo(const FuzzTarget &Target, std::ostream *Out) { *Out << Target.Name; }

namespace {

namespace fs = std::filesystem;

const fs::path kSource = PORTOLAN_SOURCE_DIR;

Bytes ReadFile(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(File), {});
}

std::vector<fs::path> Regressions(const std::string &Target) {
  std::vector<fs::path> Files;
  fs::path Dir = kSource / "fuzz" / "regressions" / Target;
  if (fs::is_directory(Dir)) {
    for (const auto &Entry : fs::directory_iterator(Dir)) {
      if (Entry.is_regular_file() && Entry.path().filename().string().front() != '.') {
        Files.push_back(Entry.path());
      }
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

// Each reproducer in a child process, so that one that traps names itself and
// the others still run.
TEST_P(FuzzReplay, RegressionsHoldEveryInvariant) {
  const FuzzTarget &Target = GetParam();
  for (const auto &File : Regressions(Target.Name)) {
    Bytes Input = ReadFile(File);
    EXPECT_EXIT(
        {
          Target.Run(Input);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << File;
  }
}

TEST_P(FuzzReplay, SeedsHoldEveryInvariant) {
  const FuzzTarget &Target = GetParam();
  auto Seeds = SeedsFor(Target.Name, kSource / "examples" / "sample-layout.json");
  ASSERT_FALSE(Seeds.empty());
  for (const auto &S : Seeds) {
    SCOPED_TRACE(S.Name);
    Target.Run(S.Input);  // traps, naming the invariant, when one breaks
  }
}

// An entry seed decodes to the parameters and image it was made from: encoding
// it again gives the same bytes. (A seed with more queries than the decoder
// takes once shifted every byte after them, and no seed image held a table.)
TEST(FuzzSeeds, EntrySeedsDecodeToWhatWasEncoded) {
  auto Seeds = SeedsFor("fuzz_entry", kSource / "examples" / "sample-layout.json");
  ASSERT_FALSE(Seeds.empty());
  for (const auto &S : Seeds) {
    SCOPED_TRACE(S.Name);
    InputReader In(S.Input);
    EntryInput P = DecodeEntryInput(In);
    Bytes Image = DecodeSegments(In, EntryWindowSize(P), P.ZeroFill ? 0x00 : 0xFF);
    EXPECT_EQ(EncodeEntryInput(P, Image), S.Input);
    EXPECT_FALSE(P.Queries.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(FuzzTargets().begin(), FuzzTargets().end()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace portolan::fuzz
