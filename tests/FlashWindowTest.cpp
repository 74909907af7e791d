// SPDX-License-Identifier: Apache-2.0
// The flash window: an image mapped with its last byte at 0xFFFFFFFF between
// guard pages, the module's FlashRange over it, and the loading errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "flash/FlashWindow.h"
#include "image/ImageBuilder.h"
#include "platform/FlashRead.h"
#include "platform/host/HostPlatform.h"

namespace {

using portolan::host::FlashWindow;
using portolan::host::FlashWindowError;
using portolan::image::Bytes;
using portolan::image::Image;

constexpr std::uint32_t kSize = 0x10000;
constexpr std::uint32_t kBase = 0xFFFF0000;

// Distinct bytes at both ends, so an off-by-one in the mapping shows.
Bytes MarkedImage(std::uint32_t Size = kSize) {
  Image Img(Size, 0xFF);
  Img.Place(Img.Base(), {0x11, 0x22, 0x33, 0x44, 0x55});
  Img.Place(0xFFFFFFFC, {0xAA, 0xBB, 0xCC, 0xDD});
  return Img.Build();
}

// Whether this process can have one more protection key.
bool MachineHasProtectionKeys() {
  const int Key = pkey_alloc(0, 0);
  if (Key < 0) return false;
  pkey_free(Key);
  return true;
}

class TempDir {
 public:
  TempDir() {
    Path_ = std::filesystem::temp_directory_path() / ("portolan-flash-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Path_);
  }
  ~TempDir() { std::filesystem::remove_all(Path_); }
  std::string File(const std::string &Name, std::size_t Size) const {
    std::string P = (Path_ / Name).string();
    std::ofstream(P, std::ios::binary) << std::string(Size, '\xFF');
    return P;
  }
  std::string Path(const std::string &Name) const { return (Path_ / Name).string(); }

 private:
  std::filesystem::path Path_;
};

std::string ErrorOf(const std::function<void()> &Load) {
  try {
    Load();
  } catch (const FlashWindowError &E) {
    return E.what();
  }
  return "(no error)";
}

TEST(FlashWindow, LastByteLandsAt4GiB) {
  Bytes Raw = MarkedImage();
  FlashWindow W = FlashWindow::FromBuffer(Raw);
  EXPECT_EQ(W.Base(), kBase);
  EXPECT_EQ(W.Size(), kSize);
  EXPECT_EQ(std::memcmp(W.Data(), Raw.data(), kSize), 0);
  EXPECT_EQ(W.At(kBase), W.Data());
  EXPECT_EQ(*W.At(0xFFFFFFFF), 0xDD);
  EXPECT_EQ(W.At(kBase - 1), nullptr);
  EXPECT_EQ(W.Bytes().size(), kSize);
}

TEST(FlashWindow, LargestAndSmallestSizes) {
  for (std::uint32_t Size : {FlashWindow::kSizeGranule, FlashWindow::kMaxSize}) {
    FlashWindow W = FlashWindow::FromBuffer(MarkedImage(Size));
    EXPECT_EQ(W.Base(), static_cast<std::uint32_t>(0x100000000ULL - Size));
    EXPECT_EQ(W.Data()[0], 0x11);
    EXPECT_EQ(W.Data()[Size - 1], 0xDD);
  }
}

TEST(FlashWindow, ActivationFollowsTheWindowThatWasActivated) {
  EXPECT_EQ(HostFlashWindowSize(), 0u);
  {
    FlashWindow A = FlashWindow::FromBuffer(MarkedImage());
    A.Activate();
    EXPECT_EQ(HostFlashWindowBase(), kBase);
    EXPECT_EQ(HostFlashWindowSize(), kSize);
    EXPECT_EQ(FlashRange(kBase, 1), A.Data());
    FlashWindow Moved = std::move(A);  // the same mapping stays active
    EXPECT_EQ(FlashRange(kBase, 1), Moved.Data());
    {
      FlashWindow Other = FlashWindow::FromBuffer(MarkedImage(0x2000));
      // Not active: destroying it leaves Moved's window in place.
    }
    EXPECT_EQ(FlashRange(kBase, 1), Moved.Data());
  }
  // The active window's end empties the platform's window: nothing dangles.
  EXPECT_EQ(HostFlashWindowSize(), 0u);
  EXPECT_EQ(FlashRange(kBase, 1), nullptr);
}

// A window reaching below 2 GiB would make address 0 readable, and with it a
// volume header there whose end, 4 GiB - 0, the walk works out in 32 bits as 0.
TEST(FlashWindow, PlatformRefusesAWindowReachingBelowItsFloor) {
  const std::uint8_t Byte = 0;
  struct Case {
    std::uint32_t Size;
    bool Accepted;
  } Cases[] = {
      {0x80000000U, true},   // base 2 GiB, the floor
      {0x80001000U, false},  // a page below it
      {0xFFFFFFFFU, false},  // base 1: a volume at 0 would have readable fields
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    EXPECT_EQ(HostSetFlashWindow(&Byte, C.Size) != FALSE, C.Accepted);
    EXPECT_EQ(HostFlashWindowSize(), C.Accepted ? C.Size : 0u);
    EXPECT_EQ(HostFlashWindowBase(), C.Accepted ? HOST_FLASH_WINDOW_FLOOR : 0u);
    EXPECT_EQ(FlashRange(0, 0), nullptr);
    EXPECT_EQ(FlashRange(1, 0), nullptr);
  }
  HostSetFlashWindow(nullptr, 0);
  EXPECT_EQ(HostFlashWindowSize(), 0u);
}

TEST(FlashWindow, MoveAssignmentReleasesTheOldActiveWindow) {
  FlashWindow A = FlashWindow::FromBuffer(MarkedImage());
  A.Activate();
  A = FlashWindow::FromBuffer(MarkedImage(0x2000));
  EXPECT_EQ(HostFlashWindowSize(), 0u);
  EXPECT_EQ(A.Size(), 0x2000u);
  A.Activate();
  EXPECT_EQ(FlashRange(0xFFFFE000, 0x2000), A.Data());
}

struct RangeCase {
  const char *What;
  std::uint64_t Address;
  std::uint32_t Length;
  std::optional<std::uint32_t> Offset;  // into the image, or refused
};

class FlashRangeOverWindow : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FlashRangeOverWindow, GrantsOnlyRangesInsideTheWindow) {
  const RangeCase &C = GetParam();
  FlashWindow W = FlashWindow::FromBuffer(MarkedImage());
  W.Activate();
  const void *Got = FlashRange(C.Address, C.Length);
  if (C.Offset) {
    EXPECT_EQ(Got, W.Data() + *C.Offset);
  } else {
    EXPECT_EQ(Got, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FlashWindow, FlashRangeOverWindow,
    ::testing::Values(
        RangeCase{"FirstByte", kBase, 1, 0}, RangeCase{"LastByte", 0xFFFFFFFF, 1, 0xFFFF},
        RangeCase{"EndsExactlyAt4GiB", 0xFFFFFFF0, 16, 0xFFF0}, RangeCase{"WholeWindow", kBase, kSize, 0},
        RangeCase{"OneBytePastTheEnd", 0xFFFFFFF0, 17, std::nullopt},
        RangeCase{"WindowPlusOne", kBase, kSize + 1, std::nullopt},
        RangeCase{"LastByteTwoLong", 0xFFFFFFFF, 2, std::nullopt}, RangeCase{"Wraps", 0xFFFFFFF0, 0x20, std::nullopt},
        RangeCase{"WrapsFar", 0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
        // 32-bit Address + Length lands back inside the window.
        RangeCase{"WrapsBackIntoTheWindow", 0xFFFF8000, 0xFFFFF000, std::nullopt},
        RangeCase{"JustBelow", kBase - 1, 1, std::nullopt}, RangeCase{"StraddlesTheBase", kBase - 1, 2, std::nullopt},
        RangeCase{"FarBelow", 0xFF800000, 4, std::nullopt}, RangeCase{"AddressZero", 0, 0, std::nullopt},
        RangeCase{"LengthZeroAtTheBase", kBase, 0, 0}, RangeCase{"LengthZeroAtTheLastByte", 0xFFFFFFFF, 0, 0xFFFF},
        RangeCase{"LengthZeroBelow", kBase - 1, 0, std::nullopt},
        // Addresses are 64-bit: nothing at or past 4 GiB is flash.
        RangeCase{"LengthZeroAt4GiB", 0x100000000ULL, 0, std::nullopt},
        RangeCase{"At4GiB", 0x100000000ULL, 1, std::nullopt},
        RangeCase{"Above4GiBByTheWindow", 0x100000000ULL + kBase, 1, std::nullopt},
        // Offset + Length would wrap a 64-bit sum back into the window.
        RangeCase{"NearTheTopOf64Bits", 0xFFFFFFFFFFFFFFF0ULL, 0x20, std::nullopt}),
    [](const ::testing::TestParamInfo<RangeCase> &Info) { return std::string(Info.param.What); });

TEST(FlashWindow, NoActiveWindowGrantsNothing) {
  FlashWindow W = FlashWindow::FromBuffer(MarkedImage());  // never activated
  EXPECT_EQ(FlashRange(kBase, 1), nullptr);
  EXPECT_EQ(FlashRange(0xFFFFFFFF, 0), nullptr);
  EXPECT_EQ(HostFlashAddressOf(W.Data()), 0u);
}

TEST(FlashWindow, CopyingReadsAtAnyAlignment) {
  FlashWindow W = FlashWindow::FromBuffer(MarkedImage());
  W.Activate();
  UINT32 Value = 0;
  ASSERT_TRUE(FlashRead32(kBase + 1, &Value));
  EXPECT_EQ(Value, 0x55443322u);
  ASSERT_TRUE(FlashRead32(0xFFFFFFFC, &Value));
  EXPECT_EQ(Value, 0xDDCCBBAAu);
  Value = 0x12345678;
  EXPECT_FALSE(FlashRead32(0xFFFFFFFD, &Value));                  // one byte past 4 GiB
  EXPECT_FALSE(FlashRead32(0x100000000ULL + kBase + 1, &Value));  // the same bytes, 4 GiB higher
  EXPECT_EQ(Value, 0x12345678u);
  // The copying read of any length, bounded alike.
  std::uint8_t Copied[4] = {};
  ASSERT_TRUE(FlashRead(kBase + 1, Copied, sizeof(Copied)));
  EXPECT_EQ(Copied[0], 0x22);
  EXPECT_FALSE(FlashRead(0xFFFFFFFD, Copied, sizeof(Copied)));
  EXPECT_EQ(Copied[0], 0x22) << "nothing copied";
  // Pointers back to addresses: the window's bytes have one, other memory none.
  EXPECT_EQ(HostFlashAddressOf(W.Data() + 1), kBase + 1);
  EXPECT_EQ(HostFlashAddressOf(Copied), 0u);
}

TEST(FlashWindowDeathTest, GuardPagesAndReadOnlyImageFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FlashWindow W = FlashWindow::FromBuffer(MarkedImage());
  const volatile std::uint8_t *Data = W.Data();
  EXPECT_EQ(Data[0], 0x11);
  EXPECT_EQ(Data[kSize - 1], 0xDD);
  EXPECT_DEATH((void)Data[-1], "");
  EXPECT_DEATH((void)Data[kSize], "");
  EXPECT_DEATH(const_cast<volatile std::uint8_t *>(Data)[0] = 0, "");
}

// The name of the file /proc/self/maps gives for the mapping holding Address,
// empty for anonymous memory.
std::string MappedFile(const void *Address) {
  std::ifstream Maps("/proc/self/maps");
  const auto At = reinterpret_cast<std::uintptr_t>(Address);
  for (std::string Line; std::getline(Maps, Line);) {
    std::uintptr_t From = 0, To = 0;
    if (std::sscanf(Line.c_str(), "%lx-%lx", &From, &To) != 2 || At < From || At >= To) continue;
    const std::size_t Slash = Line.find('/');
    return Slash == std::string::npos ? std::string() : Line.substr(Slash);
  }
  return {};
}

// A file's window is the file itself mapped read-only, not a copy, between
// the same guard pages.
TEST(FlashWindowDeathTest, FileWindowIsTheFileMappedBetweenGuards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir Dir;
  const std::string Path = Dir.Path("image.bin");
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(MarkedImage().data()), kSize);
  FlashWindow W = FlashWindow::FromFile(Path);
  const volatile std::uint8_t *Data = W.Data();
  EXPECT_EQ(Data[0], 0x11);
  EXPECT_EQ(Data[kSize - 1], 0xDD);
  EXPECT_EQ(MappedFile(W.Data()), std::filesystem::canonical(Path).string());
  EXPECT_EQ(MappedFile(W.Data() + kSize - 1), std::filesystem::canonical(Path).string());
  EXPECT_DEATH((void)Data[-1], "");
  EXPECT_DEATH((void)Data[kSize], "");
  EXPECT_DEATH(const_cast<volatile std::uint8_t *>(Data)[0] = 0, "");

  // Its top part, as a firmware with a higher flash base reads the part: the
  // file mapped again from there, with guard pages of its own; so is a tail's tail.
  FlashWindow Top = W.Tail(0x1000);
  FlashWindow Topmost = Top.Tail(0x1000);
  EXPECT_EQ(Top.Base(), kBase + 0x1000);
  EXPECT_EQ(Top.Size(), kSize - 0x1000);
  EXPECT_EQ(Topmost.Base(), kBase + 0x2000);
  EXPECT_EQ(MappedFile(Top.Data()), std::filesystem::canonical(Path).string());
  EXPECT_EQ(MappedFile(Topmost.Data()), std::filesystem::canonical(Path).string());
  EXPECT_EQ(std::memcmp(Topmost.Data(), W.Data() + 0x2000, kSize - 0x2000), 0);
  EXPECT_DEATH((void)static_cast<const volatile std::uint8_t *>(Top.Data())[-1], "");
  // A copied image's tail is a copy.
  FlashWindow Copied = FlashWindow::FromBuffer(MarkedImage()).Tail(0x1000);
  EXPECT_EQ(Copied.Data()[kSize - 0x1000 - 1], 0xDD);
  EXPECT_EQ(MappedFile(Copied.Data()), "");
}

// A rewritable window (the fuzzers' kept window), guarded either way: writes
// show in the read-only view at once, are cut at the top, and Erase restores
// exactly the bytes written; the view keeps its guard pages and stays
// read-only.
TEST(FlashWindowDeathTest, RewritableWindowShowsWritesAndErasesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto Guard : {FlashWindow::RewriteGuard::Best, FlashWindow::RewriteGuard::Mapping}) {
    SCOPED_TRACE(Guard == FlashWindow::RewriteGuard::Best ? "best guard" : "second mapping");
    FlashWindow W = FlashWindow::Rewritable(kSize, 0x00, Guard);
    EXPECT_EQ(W.KeyGuarded(), Guard == FlashWindow::RewriteGuard::Best && MachineHasProtectionKeys());
    EXPECT_EQ(W.Base(), kBase);
    const volatile std::uint8_t *Data = W.Data();
    const Bytes Mark = {0x11, 0x22, 0x33, 0x44};
    W.Write(0, Mark);
    W.Write(kSize - 2, Mark);  // only 0x11 0x22 fit
    W.Write(kSize, Mark);      // nothing fits
    W.Activate();
    std::uint32_t Value = 0;
    EXPECT_TRUE(FlashRead32(kBase, &Value));
    EXPECT_EQ(Value, 0x44332211u);
    EXPECT_EQ(Data[kSize - 2], 0x11);
    EXPECT_EQ(Data[kSize - 1], 0x22);
    EXPECT_EQ(Data[kSize - 3], 0x00);
    EXPECT_DEATH((void)Data[-1], "");
    EXPECT_DEATH((void)Data[kSize], "");
    EXPECT_DEATH(const_cast<volatile std::uint8_t *>(Data)[1] = 0, "");
    W.Erase();
    for (std::uint32_t I = 0; I < kSize; ++I) {
      ASSERT_EQ(Data[I], 0x00) << I;
    }
    // A window moved keeps its guard: the moved-from one gave up its mappings.
    FlashWindow Moved = std::move(W);
    Moved.Write(4, Mark);
    EXPECT_EQ(Moved.Data()[4], 0x11);
    EXPECT_DEATH(const_cast<volatile std::uint8_t *>(Moved.Data())[8] = 0, "");
  }
  EXPECT_NE(ErrorOf([] { FlashWindow::Rewritable(0x1234, 0xFF); }).find("rewritable window: size 4660"),
            std::string::npos);
}

TEST(FlashWindowErrors, BuffersOfBadSizeAreNamed) {
  struct Case {
    std::size_t Size;
    const char *Message;
  };
  const Case Cases[] = {
      {0, "image.bin: empty (a flash image needs at least 4 KiB)"},
      {5000, "image.bin: size 5000 bytes is not a multiple of 4 KiB"},
      {4095, "image.bin: size 4095 bytes is not a multiple of 4 KiB"},
      {FlashWindow::kMaxSize + 4096, "image.bin: size 16781312 bytes is over the 16 MiB limit"},
  };
  for (const Case &C : Cases) {
    Bytes Raw(C.Size, 0xFF);
    EXPECT_EQ(ErrorOf([&] { FlashWindow::FromBuffer(Raw, "image.bin"); }), C.Message);
  }
}

TEST(FlashWindowErrors, FilesNameThePathAndTheProblem) {
  TempDir Dir;
  struct Case {
    std::string Path;
    std::string Problem;
  };
  const Case Cases[] = {
      {Dir.Path("missing.bin"), "no such file"},
      {Dir.File("empty.bin", 0), "empty (a flash image needs at least 4 KiB)"},
      {Dir.File("odd.bin", 5000), "size 5000 bytes is not a multiple of 4 KiB"},
      {Dir.File("big.bin", FlashWindow::kMaxSize + 4096), "size 16781312 bytes is over the 16 MiB limit"},
      {Dir.Path(""), "not a regular file"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(ErrorOf([&] { FlashWindow::FromFile(C.Path); }), C.Path + ": " + C.Problem);
  }
}

TEST(FlashWindowErrors, AGoodFileLoads) {
  TempDir Dir;
  std::string Path = Dir.Path("good.bin");
  Image Img(kSize);
  Img.Place(0xFFFFFFFC, {0xAA, 0xBB, 0xCC, 0xDD});
  Img.Save(Path);
  FlashWindow W = FlashWindow::FromFile(Path);
  EXPECT_EQ(W.Base(), kBase);
  EXPECT_EQ(W.Data()[kSize - 1], 0xDD);
}

}  // namespace
