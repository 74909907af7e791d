// SPDX-License-Identifier: Apache-2.0
// The inspector's finding codes: stable names a build gate can allow-list
// (`inspect --allow CODE@ADDR`). A code, once published, keeps its meaning;
// docs/CLI.md lists them.
#pragma once

#include <span>
#include <string_view>

namespace portolan::inspect {

struct FindingCode {
  std::string_view Code;
  std::string_view Meaning;
};

// Every code a finding can carry, in the order docs/CLI.md lists them.
std::span<const FindingCode> FindingCodes();

bool IsFindingCode(std::string_view Code);

}  // namespace portolan::inspect
