/*
 * Pairs each target's name with its body in one static table, so the returned span stays valid.
 */
#include "fuzz/lib/FuzzBodies.h"

namespace portolan::fuzz {

std::span<const FuzzTarget> FuzzTargets() {
  static constexpr FuzzTarget kTargets[] = {
      {"fuzz_entry", RunEntry},
      {"fuzz_fv_walk", RunFvWalk},
      {"fuzz_config_store", RunConfigStore},
      {"fuzz_publish", RunPublish},
  };
  return kTargets;
}

}  // namespace portolan::fuzz
