// SPDX-License-Identifier: Apache-2.0
// The boot stub's PEI Foundation against the host's: one probe PEIM tries
// every service (HOB creation and fill, pool HOB sizes, PPI list rules,
// instances, boot mode, volumes, unsupported services, exhaustion) and records
// what it saw in a HOB. Run natively under host::Foundation and as an IA-32
// PE32 under the stub in QEMU, the two must agree byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/boot/probe/FoundationProbe.h"
#include "boot/BootImage.h"
#include "foundation/Foundation.h"
#include "guid/GuidText.h"
#include "fixtures/Command.h"
#include "fixtures/ScratchFiles.h"
#include "image/PeimPlacement.h"
#include "text/HexText.h"

namespace {

namespace fs = std::filesystem;
using namespace portolan;
using image::Bytes;
using nlohmann::json;

const fs::path kSource = PORTOLAN_SOURCE_DIR;
const fs::path kFirmware = fs::path(PORTOLAN_BINARY_DIR) / "firmware";
constexpr std::uint32_t kBootVolume = 0xFFFE0000;

Bytes ReadBytes(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// What both runs are compared on, in the report's JSON form.
struct Seen {
  json Hobs = json::array();  // type and length of each; name and payload of GUID-extension HOBs
  json Ppis = json::array();
  json Calls = json::array();
  std::string Status;
};

Seen FromHost() {
  host::FoundationConfig Config;
  Config.BootFv = kBootVolume;
  host::Foundation Pei(Config);
  Pei.Activate();
  Seen S;
  S.Status = host::StatusHex(FoundationProbeEntry(nullptr, Pei.Services()));
  for (const EFI_HOB_GENERIC_HEADER *H : Pei.Hobs()) {
    json O = {{"type", H->HobType}, {"length", H->HobLength}};
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      EFI_GUID Name;
      std::memcpy(&Name, reinterpret_cast<const std::uint8_t *>(H) + 8, sizeof(Name));
      O["name"] = guid::FormatGuid(Name);
      O["payload"] = text::HexBytes({reinterpret_cast<const std::uint8_t *>(H) + 24, H->HobLength - 24u});
    }
    S.Hobs.push_back(O);
  }
  for (const host::InstalledPpi &P : Pei.Ppis()) {
    S.Ppis.push_back({{"guid", guid::FormatGuid(P.Guid)},
                      {"flags", text::HexText(static_cast<std::uint32_t>(P.Flags), 8)},
                      {"ppi_null", P.Ppi == nullptr}});
  }
  for (const host::CallRecord &C : Pei.Calls()) {
    S.Calls.push_back({{"service", host::ServiceName(C.Which)}, {"status", host::StatusHex(C.Status)}});
  }
  return S;
}

TEST(BootFoundation, StubAndHostFoundationsAgree) {
  if (!test::HaveProgram("qemu-system-i386")) GTEST_SKIP() << "qemu-system-i386 not installed: nothing booted";
  for (const char *Needed : {"foundation-probe.efi", "portolan-boot.bin"}) {
    if (!fs::exists(kFirmware / Needed)) GTEST_SKIP() << kFirmware / Needed << " not built: nothing booted";
  }
  const test::Scratch S("bootfoundation");
  const fs::path &Dir = S.Dir;

  image::Image Img(8u << 20);
  image::Volume V;
  V.Base = kBootVolume;
  V.Length = 0x20000;
  V.Files.push_back(image::PeimFile(ReadBytes(kFirmware / "foundation-probe.efi")));
  V.Files.push_back(boot::BootStubFile(ReadBytes(kFirmware / "portolan-boot.bin")));
  boot::PlaceBootStub(V, 1);
  image::PlacePeim(V, 0);
  Img.AddVolume(V);
  Img.Save((Dir / "probe.img").string());
  const test::CommandResult R =
      test::RunCommand({(kSource / "scripts" / "boot.sh").string(), (Dir / "probe.img").string(), "30", "--all-pool"},
                       Dir / "stderr.txt");
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const json Booted = json::parse(R.Out);

  const Seen Host = FromHost();
  EXPECT_EQ(Booted.at("status"), Host.Status);
  EXPECT_EQ(Booted.at("boot_fv"), text::HexText(kBootVolume));
  EXPECT_EQ(Booted.at("ppis"), Host.Ppis);
  EXPECT_EQ(Booted.at("calls"), Host.Calls);
  ASSERT_EQ(Booted.at("hobs").size(), Host.Hobs.size());
  for (std::size_t I = 0; I < Host.Hobs.size(); ++I) {
    EXPECT_EQ(Booted.at("hobs")[I], Host.Hobs[I]) << "HOB " << I;
  }

  // The probe ran to its end, and the heap was exhausted by pool and HOBs alike.
  const auto Results = std::find_if(Host.Hobs.begin(), Host.Hobs.end(), [](const json &H) {
    return H.value("name", "") == guid::FormatGuid(gFoundationProbeResultsGuid);
  });
  ASSERT_NE(Results, Host.Hobs.end());
  EXPECT_NE(Results->at("payload").get<std::string>().find("0DF00D60"), std::string::npos);
  const auto LastCreate = std::find_if(Host.Calls.rbegin(), Host.Calls.rend(),
                                       [](const json &C) { return C.at("service") == "CreateHob"; });
  ASSERT_NE(LastCreate, Host.Calls.rend());
  EXPECT_EQ(LastCreate->at("status"), "0x80000009") << "the last CreateHob ran out of heap";
}

}  // namespace
