// SPDX-License-Identifier: Apache-2.0
// Production firmware images that nobody here wrote: the OVMF CODE images of
// Debian's ovmf and ovmf-ia32 packages, mapped as the flash window. Their
// volumes must walk sound, the entry must find no flash map in them and make
// nothing, and one flipped byte in any checked file header must be caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PiFirmwareVolume.h"
#include "foundation/Foundation.h"
#include "fv/FvWalk.h"
#include "fixtures/Harness.h"
#include "fixtures/ScratchFiles.h"
#include "fixtures/UefiExtract.h"
#include "review/Review.h"

namespace {

namespace fs = std::filesystem;
using portolan::host::FoundationConfig;
using portolan::host::StatusHex;
using portolan::test::Harness;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kTop = 0x100000000ULL;
const char *const kWhereToGetThem = "install Debian's ovmf and ovmf-ia32 packages (scripts/test.sh does)";

struct FirmwareImage {
  std::string Path;
  Bytes Data;
  std::uint32_t Base() const { return static_cast<std::uint32_t>(kTop - Data.size()); }
};

// The CODE images a flash window can hold; links to the same file count once.
std::vector<FirmwareImage> CodeImages() {
  std::vector<FirmwareImage> Images;
  std::set<fs::path> Seen;
  for (const char *Dir : {"/usr/share/OVMF", "/usr/share/ovmf"}) {
    std::error_code Error;
    if (!fs::is_directory(Dir, Error)) {
      continue;
    }
    std::vector<fs::path> Paths;
    for (const auto &Entry : fs::directory_iterator(Dir, Error)) {
      std::string Name = Entry.path().filename().string();
      if (Name.find("CODE") != std::string::npos && Entry.path().extension() == ".fd") {
        Paths.push_back(Entry.path());
      }
    }
    std::sort(Paths.begin(), Paths.end());
    for (const auto &P : Paths) {
      fs::path Real = fs::canonical(P, Error);
      if (Error || !Seen.insert(Real).second) {
        continue;
      }
      auto Size = fs::file_size(Real, Error);
      if (Error || Size == 0 || Size % 4096 != 0 || Size > (16u << 20)) {
        continue;
      }
      std::ifstream File(Real, std::ios::binary);
      Images.push_back({P.string(), Bytes(std::istreambuf_iterator<char>(File), {})});
    }
  }
  return Images;
}

template <typename T>
T Read(const Bytes &B, std::size_t At) {
  T V;
  std::memcpy(&V, B.data() + At, sizeof(T));
  return V;
}

struct FoundVolume {
  std::uint32_t Offset;  // in the image
  std::uint64_t Length;  // FvLength
};

// Top-level volumes: "_FVH", a whole header whose 16-bit words sum to 0, and a
// length that stays in the image. Nested volumes sit inside compressed files.
std::vector<FoundVolume> Volumes(const Bytes &B) {
  std::vector<FoundVolume> Out;
  for (std::size_t Off = 0; Off + sizeof(EFI_FIRMWARE_VOLUME_HEADER) + 8 <= B.size(); Off += 8) {
    if (Read<std::uint32_t>(B, Off + 0x28) != EFI_FVH_SIGNATURE) {
      continue;
    }
    std::uint16_t HeaderLength = Read<std::uint16_t>(B, Off + 0x30);
    std::uint64_t Length = Read<std::uint64_t>(B, Off + 0x20);
    if (HeaderLength < 0x48 || HeaderLength % 2 != 0 || Length < HeaderLength || Length > B.size() - Off) {
      continue;
    }
    std::uint16_t Sum = 0;
    for (std::size_t I = 0; I < HeaderLength; I += 2) {
      Sum = static_cast<std::uint16_t>(Sum + Read<std::uint16_t>(B, Off + I));
    }
    if (Sum != 0) {
      continue;
    }
    Out.push_back({static_cast<std::uint32_t>(Off), Length});
    Off += Length - 8;
  }
  return Out;
}

struct FoundFile {
  std::uint32_t Offset;  // in the image
  std::uint8_t State;    // the highest set bit, polarity applied
};

// The files of a volume in the PI firmware file system layout.
std::vector<FoundFile> Files(const Bytes &B, const FoundVolume &V) {
  std::vector<FoundFile> Out;
  bool Polarity = Read<std::uint32_t>(B, V.Offset + 0x2C) & EFI_FVB2_ERASE_POLARITY;
  std::uint16_t Ext = Read<std::uint16_t>(B, V.Offset + 0x34);
  std::uint64_t At = Ext != 0 ? V.Offset + Ext + Read<std::uint32_t>(B, V.Offset + Ext + 0x10)
                              : V.Offset + Read<std::uint16_t>(B, V.Offset + 0x30);
  const std::uint64_t End = V.Offset + V.Length;
  while (At % 8 != 0) {
    ++At;
  }
  while (At + 24 <= End) {
    bool Erased = true;
    for (int I = 0; I < 24; ++I) {
      Erased = Erased && B[At + I] == (Polarity ? 0xFF : 0x00);
    }
    if (Erased) {
      break;
    }
    std::uint8_t State = Polarity ? static_cast<std::uint8_t>(~B[At + 23]) : B[At + 23];
    std::uint8_t High = 0;
    for (int Bit = 7; Bit >= 0 && High == 0; --Bit) {
      High = (State & (1u << Bit)) ? static_cast<std::uint8_t>(1u << Bit) : 0;
    }
    std::uint32_t Size = B[At + 20] | (B[At + 21] << 8) | (B[At + 22] << 16);
    if (B[At + 19] & FFS_ATTRIB_LARGE_FILE) {
      Size = Read<std::uint32_t>(B, At + 24);
    }
    Out.push_back({static_cast<std::uint32_t>(At), High});
    if (Size < 24) {
      break;
    }
    At = (At + Size + 7) & ~7ULL;
  }
  return Out;
}

class OvmfImages : public ::testing::Test {
 protected:
  void SetUp() override {
    Images = CodeImages();
    if (Images.empty()) {
      GTEST_SKIP() << "no OVMF CODE image under /usr/share/OVMF or /usr/share/ovmf: " << kWhereToGetThem;
    }
  }
  std::vector<FirmwareImage> Images;
};

TEST_F(OvmfImages, EveryVolumeWalksSound) {
  for (const auto &Image : Images) {
    SCOPED_TRACE(Image.Path);
    auto Found = Volumes(Image.Data);
    ASSERT_FALSE(Found.empty()) << "no firmware volume";
    Harness H(Image.Data);
    std::size_t FilesSeen = 0;
    for (const auto &V : Found) {
      std::uint32_t Address = Image.Base() + V.Offset;
      EXPECT_EQ(StatusHex(VerifyFvFileHeaders(Address, V.Length)), StatusHex(EFI_SUCCESS))
          << "volume at 0x" << std::hex << Address;
      FilesSeen += Files(Image.Data, V).size();
      // The search walks it too, and finds no table in it.
      UINT64 FileDataBase = 0;
      UINT32 FileDataSize = 0;
      UINT32 FlashMap = 0;
      EXPECT_EQ(StatusHex(FindFlashMapInFv(Address, V.Length, &FileDataBase, &FileDataSize, &FlashMap)),
                StatusHex(EFI_NOT_FOUND));
      EXPECT_EQ(FileDataBase, 0u);
      EXPECT_EQ(FileDataSize, 0u);
    }
    EXPECT_GT(FilesSeen, 0u);
  }
}

TEST_F(OvmfImages, EntryFindsNoFlashMapAndMakesNothing) {
  for (const auto &Image : Images) {
    // FfsFindNextVolume answers each volume in turn as the boot volume.
    for (const auto &V : Volumes(Image.Data)) {
      SCOPED_TRACE(Image.Path + " with the boot volume at offset " + std::to_string(V.Offset));
      FoundationConfig Config;
      Config.BootFv = Image.Base() + V.Offset;
      Harness H(Image.Data, Config);
      std::vector<Bytes> Before;
      for (auto *Hob : H.Foundation().Hobs()) {
        Before.push_back(Harness::HobBytes(Hob));
      }
      EXPECT_EQ(StatusHex(H.RunEntry()), StatusHex(EFI_NOT_FOUND));
      std::vector<Bytes> After;
      for (auto *Hob : H.Foundation().Hobs()) {
        After.push_back(Harness::HobBytes(Hob));
      }
      EXPECT_EQ(After, Before) << "the HOB list changed";
      EXPECT_TRUE(H.Foundation().Ppis().empty());
      EXPECT_EQ(H.Foundation().CallCount(portolan::host::Service::CreateHob), 0u);
      EXPECT_EQ(H.Foundation().CallCount(portolan::host::Service::AllocatePool), 0u);
      EXPECT_EQ(H.Foundation().BootMode(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
    }
  }
}

struct CommandResult {
  int Exit;
  std::string Out;
};

CommandResult RunCommand(const std::string &Command) {
  CommandResult R{-1, {}};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return R;
  }
  char Buffer[4096];
  for (std::size_t N; (N = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) {
    R.Out.append(Buffer, N);
  }
  int Status = pclose(Pipe);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

// The inspector lists what a plain reading of the image finds, every volume and
// file sound; its one error is the missing flash map, which is the truth here.
TEST_F(OvmfImages, InspectListsEveryVolumeAndFile) {
  const fs::path Portolan = fs::path(PORTOLAN_BINARY_DIR) / "portolan";
  ASSERT_TRUE(fs::exists(Portolan)) << Portolan << " is not built";
  for (const auto &Image : Images) {
    SCOPED_TRACE(Image.Path);
    auto R = RunCommand(Portolan.string() + " inspect --json '" + Image.Path + "'");
    ASSERT_TRUE(R.Exit == 0 || R.Exit == 1) << "exit " << R.Exit << "\n" << R.Out;
    auto Report = nlohmann::json::parse(R.Out, nullptr, false);
    ASSERT_FALSE(Report.is_discarded()) << R.Out;
    for (const auto &Finding : Report["findings"]) {
      if (Finding["level"] == "error") {
        EXPECT_NE(Finding["message"].get<std::string>().find("_FLASH_MAP"), std::string::npos) << Finding.dump();
      }
    }
    auto Expected = Volumes(Image.Data);
    ASSERT_EQ(Report["volumes"].size(), Expected.size()) << Report["volumes"].dump();
    for (std::size_t I = 0; I < Expected.size(); ++I) {
      const auto &V = Report["volumes"][I];
      char Base[16];
      std::snprintf(Base, sizeof(Base), "0x%08X", Image.Base() + Expected[I].Offset);
      EXPECT_EQ(V["base"], Base);
      EXPECT_EQ(V["verdict"], "ok") << V.dump();
      EXPECT_EQ(V["sound_by_module"], true);
      auto Listed = Files(Image.Data, Expected[I]);
      ASSERT_EQ(V["files"].size(), Listed.size());
      for (std::size_t J = 0; J < Listed.size(); ++J) {
        std::snprintf(Base, sizeof(Base), "0x%08X", Image.Base() + Listed[J].Offset);
        EXPECT_EQ(V["files"][J]["address"], Base);
        EXPECT_EQ(V["files"][J]["header_checksum_ok"], true);
        EXPECT_EQ(V["files"][J]["verdict"], "ok") << V["files"][J].dump();
      }
    }
  }
}

// The names inspect gives files, in flash and in the compressed volumes, are
// those UEFIExtract reads from the same user interface sections; every entry
// of an apriori list names a file of its own volume.
TEST_F(OvmfImages, InspectNamesFilesAsUefiExtractDoes) {
  if (!portolan::test::HaveUefiExtract()) GTEST_SKIP() << "UEFIExtract is absent (Debian package uefitool-cli)";
  // UEFIExtract's own labels for files that carry no user interface section.
  const std::set<std::string> Labels = {"PEI apriori file", "DXE apriori file", "Volume Top File"};
  for (const auto &Image : Images) {
    SCOPED_TRACE(Image.Path);
    portolan::test::Scratch S("ovmf-names");
    portolan::test::WriteBytes(S / "code.fd", Image.Data);
    const portolan::test::UefiExtractReport Theirs = portolan::test::RunUefiExtract(S / "code.fd");
    ASSERT_EQ(Theirs.Exit, 0) << Theirs.Messages;
    std::map<std::string, std::string> TheirNames;  // upper-case GUID -> name
    std::istringstream Rows(Theirs.Listing);
    for (std::string Row; std::getline(Rows, Row);) {
      if (Row.rfind(" File", 0) != 0) continue;
      std::vector<std::string> Fields;
      for (std::size_t From = 0, Bar; From <= Row.size(); From = Bar + 1) {
        Bar = std::min(Row.find('|', From), Row.size());
        std::string F = Row.substr(From, Bar - From);
        F.erase(0, F.find_first_not_of(" -"));
        F.erase(F.find_last_not_of(' ') + 1);
        Fields.push_back(F);
      }
      if (Fields.size() == 7 && Labels.count(Fields[6]) == 0) TheirNames[Fields[5]] = Fields[6];
    }
    const nlohmann::ordered_json Ours = portolan::inspect::InspectJson(portolan::inspect::InspectImage(Image.Data));
    std::map<std::string, std::string> OurNames;
    std::size_t AprioriFiles = 0;
    auto Take = [&](const nlohmann::ordered_json &Files) {
      for (const auto &F : Files) {
        std::string Name = F["name"];
        std::transform(Name.begin(), Name.end(), Name.begin(), [](unsigned char C) { return std::toupper(C); });
        if (!F["ui_name"].is_null()) OurNames[Name] = F["ui_name"];
        if (F["apriori"].is_null()) continue;
        ++AprioriFiles;
        EXPECT_GT(F["apriori"]["count"], 0) << F.dump();
        for (const auto &E : F["apriori"]["entries"]) {
          EXPECT_TRUE(E["in_volume"]) << E.dump();
          EXPECT_FALSE(E["ui_name"].is_null()) << E.dump();
        }
      }
    };
    for (const auto &V : Ours["volumes"]) Take(V["files"]);
    for (const auto &V : Ours["nested_volumes"]) Take(V["files"]);
    EXPECT_GT(TheirNames.size(), 50u);
    EXPECT_EQ(OurNames, TheirNames);
    EXPECT_GE(AprioriFiles, 1u);  // PEIFV's, and DXEFV's where it has one
  }
}

// One flipped Name byte breaks the header checksum of a checked file (data
// valid or marked for update); the walk reaches every such file, so each flip
// is reported.
TEST_F(OvmfImages, OneFlippedHeaderByteIsCaught) {
  for (const auto &Image : Images) {
    std::size_t Flips = 0;
    for (const auto &V : Volumes(Image.Data)) {
      for (const auto &F : Files(Image.Data, V)) {
        if (F.State != EFI_FILE_DATA_VALID && F.State != EFI_FILE_MARKED_FOR_UPDATE) {
          continue;
        }
        SCOPED_TRACE(Image.Path + ": file at offset " + std::to_string(F.Offset));
        Bytes Damaged = Image.Data;
        Damaged[F.Offset] ^= 0x01;
        Harness H(Damaged);
        EXPECT_EQ(StatusHex(VerifyFvFileHeaders(Image.Base() + V.Offset, V.Length)), StatusHex(EFI_VOLUME_CORRUPTED));
        ++Flips;
      }
    }
    EXPECT_GT(Flips, 0u) << Image.Path << ": no checked file to damage";
  }
}

}  // namespace
