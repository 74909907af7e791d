// SPDX-License-Identifier: Apache-2.0
// The apriori file, PEI's or DXE's: a freeform file whose raw section lists
// the names of the files its dispatcher runs first, in order. What insert and
// remove read of it and write back.
#pragma once

#include <string>
#include <vector>

#include "Guid.h"
#include "image/ImageBuilder.h"

namespace portolan::edit {

// The names Apriori (a sound firmware file, as ReadFfsFile reads it) lists.
// EditError naming Where when its raw section is no whole number of GUIDs.
std::vector<EFI_GUID> AprioriNames(const image::FfsFile &Apriori, const std::string &Where);

// An apriori file named Name listing Names: Old's sections, its raw one
// holding the new list, or a raw section alone without Old.
image::FfsFile AprioriFile(const EFI_GUID &Name, const std::vector<EFI_GUID> &Names, const image::FfsFile *Old);

}  // namespace portolan::edit
