// SPDX-License-Identifier: Apache-2.0
#include "edit/ImageMachine.h"

#include "PiFirmwareVolume.h"
#include "bytes/LittleEndian.h"
#include "edit/EditError.h"
#include "image/Pe32Image.h"
#include "text/HexText.h"

namespace portolan::edit {

using text::HexText;

namespace {

constexpr std::uint16_t kMachineEbc = 0x0EBC;
constexpr std::uint16_t kTeSignature = 0x5A56;  // "VZ"
constexpr std::uint32_t kPeSignature = 0x00004550;

}  // namespace

std::string MachineText(std::uint16_t Machine) {
  const std::string Number = "machine " + HexText(Machine);
  switch (Machine) {
    case image::kPe32MachineI386:
      return "IA-32 (" + Number + ")";
    case image::kPe32MachineX64:
      return "x64 (" + Number + ")";
    case 0xAA64:
      return "AArch64 (" + Number + ")";
    case kMachineEbc:
      return "EBC (" + Number + ")";
    default:
      return Number;
  }
}

std::optional<std::uint16_t> SectionMachine(std::uint8_t Type, std::span<const std::uint8_t> Data) {
  if (Type == EFI_SECTION_TE) {
    if (Data.size() < 4 || bytes::ReadLe16(Data, 0) != kTeSignature) return std::nullopt;
    return bytes::ReadLe16(Data, 2);
  }
  if (Type != EFI_SECTION_PE32 || Data.size() < 0x40 || bytes::ReadLe16(Data, 0) != 0x5A4D) return std::nullopt;
  const std::uint32_t Pe = bytes::ReadLe32(Data, 0x3C);
  if (Pe > Data.size() || Data.size() - Pe < 6 || bytes::ReadLe32(Data, Pe) != kPeSignature) return std::nullopt;
  return bytes::ReadLe16(Data, Pe + 4);
}

std::optional<std::uint16_t> VolumeMachine(std::span<const std::uint8_t> Volume, const VolumeFiles &Files,
                                           std::optional<std::uint32_t> Skip) {
  std::optional<std::uint16_t> Found;
  for (const FileEntry &F : Files.Files) {
    if (!F.Valid() || F.Type == EFI_FV_FILETYPE_RAW || F.Type == EFI_FV_FILETYPE_FFS_PAD || F.Offset == Skip) continue;
    const auto File = Volume.subspan(F.Offset, F.Size);
    std::vector<SectionEntry> Sections;
    try {
      Sections = ReadSections(File, F.HeaderSize, "file");
    } catch (const EditError &) {
      continue;  // a body that is no list of sections holds no image to go by
    }
    for (const SectionEntry &S : Sections) {
      const auto Machine = SectionMachine(S.Type, File.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize));
      if (!Machine || *Machine == kMachineEbc) continue;
      if (Found && *Found != *Machine) return std::nullopt;
      Found = Machine;
    }
  }
  return Found;
}

void CheckMachine(const InsertInput &In, std::optional<std::uint16_t> VolumeHas, const std::string &Where) {
  if (!VolumeHas) return;
  for (const image::Section &S : In.File.Sections) {
    const auto Machine = SectionMachine(S.Type, S.Data);
    if (!Machine || *Machine == kMachineEbc || *Machine == *VolumeHas) continue;
    throw EditError(In.Source + ": its image is for " + MachineText(*Machine) + ", but the images in " + Where +
                    " are for " + MachineText(*VolumeHas) + ": the core that runs them would pass it over");
  }
}

}  // namespace portolan::edit
