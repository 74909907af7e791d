// SPDX-License-Identifier: Apache-2.0
// A report line of firmware that ran the module, read back into the report
// `portolan run` makes, so it prints as run prints it: the boot stub's (the
// keys of run --json that it can know) or the observer's under a real PEI
// core (fewer: a real core keeps no record of the entry's status or of the
// service calls). The line must list every pool HOB and AllocatePool call on
// its own (--all-pool), so that hob_index stays an index of the HOB list.
#pragma once

#include <string>

#include "flash/FlashWindow.h"
#include "run/Run.h"

namespace portolan::boot {

// The report in Line, with Firmware saying what the line left out (null or
// absent keys): the status, located's flash_map and stage, its file data, the
// boot mode before the entry, the calls. RunError naming What for a line that
// is no such report (not JSON, a key of the wrong kind, pool records folded).
run::RunReport ReadReportLine(const std::string &Line, const std::string &Core, const std::string &What);

// What the host can tell about a report read back from firmware, from the
// flash it ran on: why the main-volume check passed or not and which store
// answers each value (as run explains its own runs), with the window's
// fields. Window is what the processor saw, mapped at the top of 4 GiB;
// FlashMap the table the module found, when the report cannot say.
void ExplainFromFlash(run::RunReport &R, const host::FlashWindow &Window, std::optional<std::uint32_t> FlashMap);

}  // namespace portolan::boot
