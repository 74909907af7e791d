// SPDX-License-Identifier: Apache-2.0
// The run report written out: as JSON for tools, as text for a person.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "run/Run.h"

namespace portolan::run {

// Unless EveryPoolRecord, each run of consecutive memory pool HOBs is one
// element of "hobs" and each run of consecutive AllocatePool calls with one
// status one element of "calls", with the count and the bytes: a lookup over a
// large store makes one pool HOB per record. docs/CLI.md has the shapes.
nlohmann::ordered_json ReportJson(const RunReport &Report, bool EveryPoolRecord = false);
// The text lists runs of pool HOBs as one line, and with WithCalls runs of
// AllocatePool calls too unless EveryPoolRecord.
std::string ReportText(const RunReport &Report, bool WithCalls = false, bool EveryPoolRecord = false);

}  // namespace portolan::run
