// SPDX-License-Identifier: Apache-2.0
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
#include "fuzz/lib/Mutation.h"
#include "fuzz/lib/Shapes.h"
#include "fuzz/lib/Seeds.h"
#include "PiFirmwareVolume.h"
#include "platform/Platform.h"
#include "fixtures/Sanitized.h"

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

// The structure-aware mutators, chained from every seed and crossed with
// another seed, give inputs the target takes (within its length) and whose
// runs hold every invariant: a mutator's output is the fuzzer's next input.
TEST_P(FuzzReplay, MutatedSeedsHoldEveryInvariant) {
  const FuzzTarget &Target = GetParam();
  constexpr unsigned kSteps = 12;
  auto Seeds = SeedsFor(Target.Name, kSource / "examples" / "sample-layout.json");
  ASSERT_FALSE(Seeds.empty());
  unsigned Seed = 1;
  for (std::size_t I = 0; I < Seeds.size(); ++I) {
    SCOPED_TRACE(Seeds[I].Name);
    Bytes Input = Seeds[I].Input;
    for (unsigned Step = 0; Step < kSteps; ++Step, ++Seed) {
      Bytes Next(Target.MaxLen);
      std::size_t Size;
      if (Step % 4 == 3) {
        Size = Target.Cross(Input, Seeds[(I + Step) % Seeds.size()].Input, Next.data(), Next.size(), Seed);
      } else {
        const std::size_t Used = std::min(Input.size(), Next.size());
        std::copy_n(Input.begin(), Used, Next.begin());
        Size = Target.Mutate(Next.data(), Used, Next.size(), Seed, PlainByteMutator);
      }
      ASSERT_LE(Size, Target.MaxLen);
      Next.resize(Size);
      Target.Run(Next);  // traps, naming the invariant, when one breaks
      Input = std::move(Next);
    }
  }
}

// Mutated at their own level, volumes keep the checksums the walk tests most
// of the time: a sound header sum, and sound headers on the files it steps
// over, so that the module reads on behind them.
TEST(FuzzMutator, VolumesKeepTheirChecksumsMostOfTheTime) {
  const auto Seeds = SeedsFor("fuzz_fv_walk", kSource / "examples" / "sample-layout.json");
  Mutation M(7, PlainByteMutator);
  const Hints H;
  unsigned Volumes = 0, Sound = 0;
  for (const auto &S : Seeds) {
    Bytes Volume(S.Input.begin() + 13, S.Input.end());  // past the parameters
    if (GetLe(Volume, 0x28, 4) != EFI_FVH_SIGNATURE || VolumeFiles(Volume).empty()) continue;
    for (int Round = 0; Round < 20; ++Round) {
      Bytes Mutated = Volume;
      MutateVolume(Mutated, 0x20000, M, H);
      if (GetLe(Mutated, 0x28, 4) != EFI_FVH_SIGNATURE) continue;
      ++Volumes;
      std::uint16_t Sum = 0;
      for (std::size_t At = 0; At + 1 < std::min<std::size_t>(GetLe(Mutated, 0x30, 2), Mutated.size()); At += 2) {
        Sum = static_cast<std::uint16_t>(Sum + GetLe(Mutated, At, 2));
      }
      bool FilesSound = true;
      for (const FileSpan &F : VolumeFiles(Mutated)) {
        std::uint8_t FileSum = 0;
        for (std::size_t B = 0; B < 24; ++B) {
          if (B != 17 && B != 23) FileSum = static_cast<std::uint8_t>(FileSum + Mutated[F.Offset + B]);
        }
        FilesSound = FilesSound && FileSum == 0;
      }
      Sound += Sum == 0 && FilesSound;
    }
  }
  ASSERT_GT(Volumes, 100u);
  EXPECT_GT(Sound * 10, Volumes * 6) << Sound << " of " << Volumes << " mutated volumes sound";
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

// An editor seed decodes to the image and commands it was made from.
TEST(FuzzSeeds, EditSeedsDecodeToWhatWasEncoded) {
  const auto Seeds = SeedsFor("fuzz_edit");
  ASSERT_FALSE(Seeds.empty());
  for (const auto &S : Seeds) {
    SCOPED_TRACE(S.Name);
    InputReader In(S.Input);
    EXPECT_EQ(EncodeEditInput(DecodeEditInput(In)), S.Input);
    EXPECT_TRUE(In.AtEnd());
  }
}

using test::kSanitized;

// The fuzz bodies' pool: each block of exactly the size asked, apart from
// the others; under the sanitizer a read before or past a block (also past its
// red zone, when it is large), or of a block after its pool has ended, or
// during the next pool, dies as it would for a malloc'd block.
TEST(ExactPoolDeathTest, BlocksAreExactAndFenced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *kPoisoned = "AddressSanitizer: use-after-poison";
  const std::vector<UINTN> Sizes = {13, 16, 0, 4096, 512, 1};
  host::Foundation Pei;
  Pei.Activate();
  auto Grant = [&](const ExactPool &Pool) {
    const EFI_PEI_SERVICES **Services = PeiServicesPtr();
    std::vector<const volatile std::uint8_t *> Granted;
    for (UINTN Size : Sizes) {
      VOID *Buffer = nullptr;
      EXPECT_EQ((*Services)->AllocatePool(Services, Size, &Buffer), EFI_SUCCESS);
      Granted.push_back(static_cast<const volatile std::uint8_t *>(Buffer));
    }
    EXPECT_EQ(Pool.Blocks().size(), Sizes.size());
    for (std::size_t I = 0; I < Granted.size() && I < Pool.Blocks().size(); ++I) {
      EXPECT_EQ(Pool.Blocks()[I].Data, Granted[I]);
      EXPECT_EQ(Pool.Holding(Pool.Blocks()[I].Data, Sizes[I]), &Pool.Blocks()[I]);
      EXPECT_EQ(Pool.Holding(Pool.Blocks()[I].Data, Sizes[I] + 1), nullptr);
    }
    return Granted;
  };
  std::vector<const volatile std::uint8_t *> First;
  {
    ExactPool Pool(Pei);
    First = Grant(Pool);
    ASSERT_EQ(First.size(), Sizes.size());
    EXPECT_GE(First[1] - First[0], 13 + 16);  // a red zone between
    EXPECT_EQ(First[0][12], 0xCC);
    if (kSanitized) {
      EXPECT_DEATH((void)First[0][13], kPoisoned);
      EXPECT_DEATH((void)First[0][-1], kPoisoned);
      EXPECT_DEATH((void)First[1][16], kPoisoned);
      EXPECT_DEATH((void)First[2][0], kPoisoned);
      EXPECT_DEATH((void)First[3][4096 + 200], kPoisoned);  // where a 32-byte red zone would have put block 4
    }
  }
  if (kSanitized) {
    EXPECT_DEATH((void)First[0][0], kPoisoned);  // the pool has ended
    EXPECT_DEATH((void)First[5][0], kPoisoned);  // its last block, one byte
  }
  ExactPool Next(Pei);
  (void)Grant(Next);
  if (kSanitized) {
    EXPECT_DEATH((void)First[3][0], kPoisoned);  // during the next pool
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(FuzzTargets().begin(), FuzzTargets().end()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace portolan::fuzz
