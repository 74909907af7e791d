// SPDX-License-Identifier: Apache-2.0
// What portolan --version prints: the project's version and the revision it was built from.
#include "Cli.h"
#include "PortolanVersion.h"

namespace portolan::cli {

std::string VersionText() {
  return std::string("portolan ") + PORTOLAN_VERSION + " (revision " + PORTOLAN_REVISION + ")";
}

}  // namespace portolan::cli
