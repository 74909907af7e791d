// SPDX-License-Identifier: Apache-2.0
// The "schema" every JSON report of the host tools carries (run, inspect,
// diff, a firmware report line): raised when a key changes meaning or goes
// away, not when one is added (docs/schemas/).
#pragma once

namespace portolan::text {

inline constexpr int kJsonSchemaVersion = 1;

}  // namespace portolan::text
