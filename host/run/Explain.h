// SPDX-License-Identifier: Apache-2.0
// What `portolan run` says beyond the calls' results: why the boot goes to
// recovery or not, and which store and which record answer each value.
// Derived from the module's own walk and reader, run again on their own.
#pragma once

#include "run/Run.h"

namespace portolan::run {

// The main-volume check for the table at FlashMap (none: not tested) and the
// run's HOBs, with the flash window active: the published main record's volume
// and, when the table's first main entry got no HOB, that entry's; the first
// damaged one is explained. It reads flash only and calls no service.
MainVolumeCheck ExplainMainVolume(std::optional<std::uint32_t> FlashMap, const std::vector<HobRecord> &Hobs);

// The same for the module's walk over Length bytes of the volume at Base, as
// the check makes it: sound, or the "_FVH" word or the file header it fails
// on and why. Area names the range in a reason about the volume as a whole
// ("the main area at 0xFF9C0000"); Note ends a reason about a file header
// and the sound verdict.
MainVolumeCheck ExplainVolumeWalk(std::uint32_t Base, std::uint64_t Length, const std::string &Area,
                                  const std::string &Note = "");

// The store that answers Get (as the final call of its answer made it), for
// the primary region named by the run's HOBs and the fallback region Found;
// each read under its own Foundation made from Config, with the flash window
// [WindowBase, 4 GiB) active.
ValueSource ExplainValue(const GetAnswer &Get, const std::vector<HobRecord> &Hobs, const Located &Found,
                         const host::FoundationConfig &Config, std::uint32_t WindowBase);

}  // namespace portolan::run
