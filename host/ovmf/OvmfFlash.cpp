// SPDX-License-Identifier: Apache-2.0
#include "ovmf/OvmfFlash.h"

#include "boot/BootImage.h"
#include "edit/EditError.h"
#include "flash/FlashWindow.h"
#include "ovmf/OvmfBuild.h"
#include "review/Review.h"
#include "startup/Startup.h"
#include "text/HexText.h"

namespace portolan::ovmf {
namespace {

constexpr std::uint64_t k4GiB = 0x100000000ULL;
constexpr std::uint64_t kPage = 0x1000;
// The most flash QEMU maps on a q35 machine (its max-fw-size).
constexpr std::uint64_t kMaxFlash = 16u << 20;

std::string Hex(std::uint64_t Value) { return text::HexText(Value, 8); }

// What of [Base, Base + Length) lies in [From, 4 GiB): "lies in", "reaches into", or empty.
std::string Overlap(std::uint64_t Base, std::uint64_t Length, std::uint64_t From) {
  if (Length == 0 || Base + Length <= From) return {};
  return Base >= From ? "lies in" : "reaches into";
}

}  // namespace

image::Bytes OvmfFlash::Whole() const {
  image::Bytes B = Vars;
  B.insert(B.end(), Code.begin(), Code.end());
  return B;
}

OvmfFlash MakeOvmfFlash(std::span<const std::uint8_t> Image, const OvmfUnits &Units, const FlashInputs &In) {
  for (const auto *Unit : {&Units.Code, &Units.Vars}) {
    const std::string &Name = Unit == &Units.Code ? Units.CodeName : Units.VarsName;
    if (Unit->empty() || Unit->size() % kPage != 0) {
      throw OvmfError(Name + ": " + std::to_string(Unit->size()) +
                      " bytes, no whole number of 4 KiB pages: QEMU maps no such flash unit");
    }
  }
  const std::uint64_t Ovmf = Units.Code.size() + Units.Vars.size();
  if (Ovmf > kMaxFlash) {
    throw OvmfError(Units.CodeName + " and " + Units.VarsName + ": " + std::to_string(Ovmf) +
                    " bytes together, more than the 16 MiB of flash QEMU maps");
  }
  OvmfFlash F;
  // The image's part below OVMF's flash goes in front of VARS: QEMU maps its
  // units one below the other from 4 GiB down, so the enlarged VARS unit puts
  // those bytes where the image puts them.
  if (Image.size() > Ovmf) F.Vars.assign(Image.begin(), Image.end() - static_cast<std::ptrdiff_t>(Ovmf));
  F.Vars.insert(F.Vars.end(), Units.Vars.begin(), Units.Vars.end());
  F.Code = Units.Code;

  std::vector<edit::InsertInput> Files = {In.Peim, In.Observer};
  Files[0].Apriori = In.PreMemory;
  try {
    Files.push_back(edit::InsertInput{"the query file", boot::BootQueryFile(In.Queries)});
  } catch (const image::BuildError &E) {
    throw OvmfError(std::string("the observer's queries: ") + E.what());
  }
  edit::InsertOptions O;
  O.Volume = kPeiFvName;
  O.RunBase = kPeiFvRunBase;
  try {
    F.Inserted = edit::InsertFiles(F.Code, Files, O);
  } catch (const edit::EditError &E) {
    throw OvmfError(Units.CodeName + ": " + E.what());
  }
  return F;
}

std::vector<std::string> UnseenUnderOvmf(std::span<const std::uint8_t> Image, const std::string &ImageName,
                                         std::uint32_t OvmfBase, const std::string &OvmfName) {
  std::vector<std::string> Notes;
  const std::string Under = OvmfName + "'s flash from " + Hex(OvmfBase);
  if (k4GiB - Image.size() >= OvmfBase) {
    Notes.push_back(ImageName + " (" + std::to_string(Image.size() / 1024) + " KiB) lies wholly in " + Under +
                    ": the real core sees none of it");
    return Notes;
  }
  const inspect::Report R = inspect::InspectImage(Image, {}, ImageName);
  for (const inspect::TableInfo &T : R.Tables) {
    if (!T.UsedByModule) continue;
    if (T.Address >= OvmfBase) {
      Notes.push_back("the flash map table at " + Hex(T.Address) + " lies in " + Under +
                      ": the module cannot find it under the real core");
    }
    for (const inspect::AreaInfo &A : T.Areas) {
      const std::string How = Overlap(A.Base, A.Length, OvmfBase);
      if (!How.empty()) {
        Notes.push_back("area [" + std::to_string(A.Index) + "] " + A.Name + " at " + Hex(A.Base) + " (" +
                        text::HexText(A.Length) + " bytes) " + How + " " + Under +
                        ": published as the table says, but the real core sees OVMF's bytes there");
      }
    }
  }
  for (const inspect::StoreInfo &S : R.Stores) {
    const std::string How = Overlap(S.Base, S.Size, OvmfBase);
    if (!How.empty()) {
      Notes.push_back("the " + S.Role + " store at " + Hex(S.Base) + " " + How + " " + Under +
                      ": its values are not what the real core reads there");
    }
  }
  // The real core's boot volume is PEIFV in RAM, below the flash window: the
  // search's second and third stages try nothing there.
  try {
    const run::RunReport Host = run::RunImage(Image, {}, ImageName);
    if (Host.Found.FlashMap &&
        (Host.Found.FoundBy == run::Stage::VolumeBelowBoot || Host.Found.FoundBy == run::Stage::RawScan)) {
      Notes.push_back("the table at " + Hex(*Host.Found.FlashMap) + " is found " +
                      (Host.Found.FoundBy == run::Stage::RawScan ? "by the raw scan" : "in a volume below") +
                      " from the image's boot volume at " + Hex(Host.BootFv) +
                      "; the real core's boot volume is PEIFV in RAM at " + Hex(kPeiFvRunBase) +
                      ", so only the fixed volume at " + Hex(FIXED_FLASH_MAP_VOLUME) + " is searched");
    }
  } catch (const run::RunError &) {
    // No boot volume to search from: nothing to say about the search.
  } catch (const host::FlashWindowError &) {
  }
  return Notes;
}

}  // namespace portolan::ovmf
