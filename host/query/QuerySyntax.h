// SPDX-License-Identifier: Apache-2.0
// What a run is asked, as the command line writes it: --area, --get and
// --fail texts read into the run's queries and faults.
#pragma once

#include <string>
#include <vector>

#include "foundation/Foundation.h"
#include "run/Run.h"

namespace portolan::query {

// Parses "TYPE[:null|:null-entries]" for an AreaQuery; run::RunError naming the problem.
run::AreaQuery ParseAreaQuery(const std::string &Text);
// Parses "NAME[:SIZE[:null]]" for a GetQuery; run::RunError naming the problem.
run::GetQuery ParseGetQuery(const std::string &Text);
// The services the module calls whose status it looks at, which --fail makes fail, in the order the help names them.
std::vector<host::Service> FaultableServices();
// Parses "SERVICE:N[:STATUS]"; only FaultableServices().
run::Fault ParseFault(const std::string &Text);

}  // namespace portolan::query
