// Names of services and statuses, for logs, reports and command lines.
#include <cstdio>
#include <iterator>

#include "FoundationImpl.h"
#include "image/GuidText.h"

namespace portolan::host {
namespace {

constexpr const char *kServiceNames[] = {
    "InstallPpi",        "ReInstallPpi",     "LocatePpi",        "NotifyPpi",        "GetBootMode",
    "SetBootMode",       "GetHobList",       "CreateHob",        "FfsFindNextVolume", "FfsFindNextFile",
    "FfsFindSectionData", "InstallPeiMemory", "AllocatePages",    "AllocatePool",     "CopyMem",
    "SetMem",            "ReportStatusCode", "ResetSystem",      "FfsFindFileByName", "FfsGetFileInfo",
    "FfsGetVolumeInfo",  "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2",  "ResetSystem2",
    "FreePages",
};
static_assert(std::size(kServiceNames) == kServiceCount, "a name for every service slot");

struct StatusEntry {
  EFI_STATUS Status;
  const char *Name;
};

constexpr StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
};

}  // namespace

std::string Hex(std::uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::string GuidString(const EFI_GUID &Guid) { return image::FormatGuid(Guid); }

const char *ServiceName(Service Which) {
  auto Index = static_cast<std::size_t>(Which);
  return Index < kServiceCount ? kServiceNames[Index] : "?";
}

std::optional<Service> ServiceFromName(std::string_view Name) {
  for (std::size_t I = 0; I < kServiceCount; I++) {
    if (Name == kServiceNames[I]) return static_cast<Service>(I);
  }
  return std::nullopt;
}

std::string StatusHex(EFI_STATUS Status) {
  // The IA-32 module's UINTN is 32 bits: the error bit is bit 31 there.
  std::uint32_t Low = static_cast<std::uint32_t>(Status) & 0x7FFFFFFFu;
  return Hex(EFI_ERROR(Status) ? (Low | 0x80000000u) : static_cast<std::uint32_t>(Status), 8);
}

std::string StatusName(EFI_STATUS Status) {
  for (const StatusEntry &E : kStatuses) {
    if (E.Status == Status) return E.Name;
  }
  return StatusHex(Status);
}

std::optional<EFI_STATUS> StatusFromText(std::string_view Text) {
  for (const StatusEntry &E : kStatuses) {
    if (Text == E.Name) return E.Status;
  }
  if (Text.size() < 3 || Text.size() > 10 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X')) {
    return std::nullopt;
  }
  std::uint32_t Value = 0;
  for (char C : Text.substr(2)) {
    int Digit = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
    if (Digit < 0) return std::nullopt;
    Value = Value << 4 | static_cast<std::uint32_t>(Digit);
  }
  if ((Value & 0x80000000u) != 0) return ENCODE_ERROR(Value & 0x7FFFFFFFu);
  return static_cast<EFI_STATUS>(Value);
}

}  // namespace portolan::host
