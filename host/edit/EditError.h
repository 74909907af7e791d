// SPDX-License-Identifier: Apache-2.0
// The one error of the image editor: its message names what is wrong and
// where, in a single line, so the portolan command can print it as it is.
#pragma once

#include "error/HostError.h"

namespace portolan::edit {

struct EditError : HostError {
  using HostError::HostError;
};

}  // namespace portolan::edit
