// SPDX-License-Identifier: Apache-2.0
#include "fuzz/lib/FuzzBodies.h"

namespace portolan::fuzz {

// Lists the fuzz targets in one constant table, each row tying a name to its run, mutate and
// crossover functions and a number.
std::span<const FuzzTarget> FuzzTargets() {
  // Static storage keeps the returned span valid after the call.
  static constexpr FuzzTarget kTargets[] = {
      {"fuzz_entry", RunEntry, MutateEntryInput, CrossEntryInputs, 65536},
      {"fuzz_fv_walk", RunFvWalk, MutateVolumeInput, CrossVolumeInputs, 131072},
      {"fuzz_config_store", RunConfigStore, MutateStoreInput, CrossStoreInputs, 65536},
      {"fuzz_publish", RunPublish, MutatePublishInput, CrossPublishInputs, 65536},
      {"fuzz_edit", RunEdit, MutateEditInput, CrossEditInputs, 65536},
  };
  return kTargets;
}

}  // namespace portolan::fuzz
