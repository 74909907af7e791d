/*
 * Sets up a flash window and an emulated Foundation, runs the module's entry point against them
 * and reads back the HOBs it leaves. HOB fields are reached through memcpy copies, while the
 * returned pointers still refer to the Foundation's own list and are usable only as long as that
 * list is.
 */
#include "Harness.h"

#include <cstring>

#include "image/GuidText.h"
#include "startup/Startup.h"

namespace portolan::test {

// Window is declared before Pei, so it is constructed first and destroyed last.
Harness::Harness(std::span<const std::uint8_t> Image, host::FoundationConfig Config)
    : Window(host::FlashWindow::FromBuffer(Image)), Pei(Config) {
  Window.Activate();
  Pei.Activate();
}

EFI_STATUS Harness::RunEntry() { return PeimEntry(nullptr, Pei.Services()); }

std::vector<std::uint8_t> Harness::HobBytes(const EFI_HOB_GENERIC_HEADER *Hob) { return HobBytesOf(Hob); }

namespace {

// A HOB after one of odd length is misaligned: its fields are copied out.
EFI_HOB_GENERIC_HEADER HeaderOf(const void *Hob) {
  EFI_HOB_GENERIC_HEADER H;
  std::memcpy(&H, Hob, sizeof(H));
  return H;
}

EFI_GUID NameOf(const EFI_HOB_GUID_TYPE *Hob) {
  EFI_GUID Name;
  // The name directly follows the generic header.
  std::memcpy(&Name, reinterpret_cast<const std::uint8_t *>(Hob) + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(Name));
  return Name;
}

}  // namespace

std::vector<std::uint8_t> HobBytesOf(const EFI_HOB_GENERIC_HEADER *Hob) {
  const auto *Bytes = reinterpret_cast<const std::uint8_t *>(Hob);
  return {Bytes, Bytes + HeaderOf(Hob).HobLength};
}

std::vector<const EFI_HOB_GUID_TYPE *> GuidHobs(const host::Foundation &Pei, const EFI_GUID *Name) {
  std::vector<const EFI_HOB_GUID_TYPE *> Out;
  for (const EFI_HOB_GENERIC_HEADER *Hob : Pei.Hobs()) {
    EFI_HOB_GENERIC_HEADER H = HeaderOf(Hob);
    // The length test comes before the name is read, so a HOB too short to hold one is skipped.
    if (H.HobType != EFI_HOB_TYPE_GUID_EXTENSION || H.HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
    const auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    EFI_GUID HobName = NameOf(GuidHob);
    // A null Name matches every GUID-extension HOB.
    if (Name == nullptr || std::memcmp(&HobName, Name, sizeof(EFI_GUID)) == 0) Out.push_back(GuidHob);
  }
  return Out;
}

std::vector<std::string> GuidHobNames(const host::Foundation &Pei) {
  std::vector<std::string> Out;
  for (const EFI_HOB_GUID_TYPE *Hob : GuidHobs(Pei)) Out.push_back(image::FormatGuid(NameOf(Hob)));
  return Out;
}

}  // namespace portolan::test
