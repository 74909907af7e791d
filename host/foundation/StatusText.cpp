// SPDX-License-Identifier: Apache-2.0
// Names of services and statuses, for logs, reports and command lines.

#include "FoundationImpl.h"
#include "PiNames.h"
#include "guid/GuidText.h"
#include "text/HexText.h"

namespace portolan::host {

using text::HexText;

static_assert(gPeiServiceNameCount == kServiceCount, "a name for every service slot");

std::string GuidString(const EFI_GUID &Guid) { return guid::FormatGuid(Guid); }

const char *ServiceName(Service Which) {
  auto Index = static_cast<std::size_t>(Which);
  return Index < kServiceCount ? gPeiServiceNames[Index] : "?";
}

std::optional<Service> ServiceFromName(std::string_view Name) {
  for (std::size_t I = 0; I < kServiceCount; I++) {
    if (Name == gPeiServiceNames[I]) return static_cast<Service>(I);
  }
  return std::nullopt;
}

std::string StatusHex(EFI_STATUS Status) {
  // The IA-32 module's UINTN is 32 bits: the error bit is bit 31 there.
  std::uint32_t Low = static_cast<std::uint32_t>(Status) & 0x7FFFFFFFu;
  return HexText(EFI_ERROR(Status) ? (Low | 0x80000000u) : static_cast<std::uint32_t>(Status), 8);
}

std::string StatusName(EFI_STATUS Status) {
  for (const EFI_STATUS_NAME &E : gEfiStatusNames) {
    if (E.Status == Status) return E.Name;
  }
  return StatusHex(Status);
}

// Tries the exact, case-sensitive names first, then hex with a required 0x prefix.
std::optional<EFI_STATUS> StatusFromText(std::string_view Text) {
  for (const EFI_STATUS_NAME &E : gEfiStatusNames) {
    if (Text == E.Name) return E.Status;
  }
  // Three to ten characters means one to eight digits after the prefix, so the shifts below cannot
  // push a digit out of Value.
  if (Text.size() < 3 || Text.size() > 10 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X')) {
    return std::nullopt;
  }
  std::uint32_t Value = 0;
  for (char C : Text.substr(2)) {
    int Digit = C >= '0' && C <= '9'   ? C - '0'
                : C >= 'a' && C <= 'f' ? C - 'a' + 10
                : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                       : -1;
    if (Digit < 0) return std::nullopt;
    Value = Value << 4 | static_cast<std::uint32_t>(Digit);
  }
  // Reverses StatusHex: bit 31 is taken off and ENCODE_ERROR sets the host's own error bit, so
  // 0x8000000E compares equal to EFI_NOT_FOUND.
  if ((Value & 0x80000000u) != 0) return ENCODE_ERROR(Value & 0x7FFFFFFFu);
  return static_cast<EFI_STATUS>(Value);
}

}  // namespace portolan::host
