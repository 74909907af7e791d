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

#include "foundation/Foundation.h"
#include "fuzz/lib/FuzzBodies.h"
#include "fuzz/lib/FuzzSupport.h"
#include "fuzz/lib/Seeds.h"
#include "platform/Platform.h"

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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The fuzz bodies' pool: each block of exactly the size asked, apart from
// the others; under the sanitizer a read one byte before or past a block, or
// of a block after its pool has ended, dies, as it would for a malloc'd block.
TEST(ExactPoolDeathTest, BlocksAreExactAndFenced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host::Foundation Pei;
  Pei.Activate();
  const volatile std::uint8_t *Kept = nullptr;
  {
    ExactPool Pool(Pei);
    const EFI_PEI_SERVICES **Services = PeiServicesPtr();
    std::vector<std::uint8_t *> Granted;
    for (UINTN Size : {UINTN{13}, UINTN{16}, UINTN{0}, UINTN{1}}) {
      VOID *Buffer = nullptr;
      ASSERT_EQ((*Services)->AllocatePool(Services, Size, &Buffer), EFI_SUCCESS);
      Granted.push_back(static_cast<std::uint8_t *>(Buffer));
    }
    ASSERT_EQ(Pool.Blocks().size(), 4u);
    for (std::size_t I = 0; I < Granted.size(); ++I) {
      EXPECT_EQ(Pool.Blocks()[I].Data, Granted[I]);
      EXPECT_EQ(Pool.Holding(Granted[I], Pool.Blocks()[I].Size), &Pool.Blocks()[I]);
      EXPECT_EQ(Pool.Holding(Granted[I], Pool.Blocks()[I].Size + 1), nullptr);
    }
    EXPECT_GE(Granted[1] - Granted[0], 13 + 16);  // a red zone between
    const volatile std::uint8_t *Thirteen = Granted[0];
    EXPECT_EQ(Thirteen[12], 0xCC);
    if (kSanitized) {
      EXPECT_DEATH((void)Thirteen[13], "");
      EXPECT_DEATH((void)Thirteen[-1], "");
      EXPECT_DEATH((void)static_cast<const volatile std::uint8_t *>(Granted[1])[16], "");
      EXPECT_DEATH((void)static_cast<const volatile std::uint8_t *>(Granted[2])[0], "");
    }
    Kept = Thirteen;
  }
  if (kSanitized) {
    EXPECT_DEATH((void)Kept[0], "");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(FuzzTargets().begin(), FuzzTargets().end()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace portolan::fuzz
