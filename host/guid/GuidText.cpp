// SPDX-License-Identifier: Apache-2.0
#include "guid/GuidText.h"

#include <cstdio>
#include <cstring>

namespace portolan::guid {
namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

EFI_GUID ParseGuid(std::string_view Text) {
  const std::string Quoted = "GUID \"" + std::string(Text) + "\": ";
  std::string_view T = Text;
  // Braces go only as a pair; positions in later messages count from behind the opening one.
  if (T.size() >= 2 && T.front() == '{' && T.back() == '}') {
    T = T.substr(1, T.size() - 2);
  }
  if (T.size() != 36) {
    throw GuidTextError(Quoted + "expected 36 characters in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, got " +
                        std::to_string(T.size()));
  }
  std::uint8_t Raw[16];  // the 32 hex digits as bytes, in text order
  unsigned Byte = 0;
  for (std::size_t I = 0; I < T.size();) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (T[I] != '-') {
        throw GuidTextError(Quoted + "expected '-' at position " + std::to_string(I));
      }
      ++I;
      continue;
    }
    int Hi = HexDigit(T[I]);
    // I + 1 stays in range: the groups between dashes have even lengths, so pairs never straddle a
    // dash or the end.
    int Lo = HexDigit(T[I + 1]);
    if (Hi < 0 || Lo < 0) {
      throw GuidTextError(Quoted + "not a hex digit at position " + std::to_string(Hi < 0 ? I : I + 1));
    }
    Raw[Byte++] = static_cast<std::uint8_t>(Hi << 4 | Lo);
    I += 2;
  }
  EFI_GUID G{};
  G.Data1 =
      static_cast<UINT32>(Raw[0]) << 24 | static_cast<UINT32>(Raw[1]) << 16 | static_cast<UINT32>(Raw[2]) << 8 | Raw[3];
  G.Data2 = static_cast<UINT16>(Raw[4] << 8 | Raw[5]);
  G.Data3 = static_cast<UINT16>(Raw[6] << 8 | Raw[7]);
  for (int I = 0; I < 8; ++I) {
    G.Data4[I] = Raw[8 + I];
  }
  return G;
}

// The fields take 4 + 2 + 2 + 8 bytes without padding, so comparing raw bytes is exact.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string FormatGuid(const EFI_GUID &G) {
  // 32 digits, 4 dashes and the terminator.
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

}  // namespace portolan::guid
