// SPDX-License-Identifier: Apache-2.0
// What every error of the host tools has in common: what() is one line that
// names what is wrong and where, so the portolan command and the build's tools
// print it as it is (exit status 2). Each library derives its own, to be caught
// by what went wrong; a caller that only reports catches this.
#pragma once

#include <stdexcept>

namespace portolan {

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace portolan
