// Files for walk and search tests: a flash-map file carrying a one-entry table
// behind some lead bytes, and a file of another name.
#pragma once

#include <cstddef>

#include "image/ImageBuilder.h"

namespace portolan::test {

// A "_FLASH_MAP" table with one area entry.
const image::Bytes &OneEntryTable();

// A flash-map file: one raw section holding Lead zero bytes, then
// OneEntryTable() unless WithTable is false.
image::FfsFile MapFile(std::size_t Lead = 0, bool WithTable = true);

// A file of another name with a raw body of BodyLength bytes.
image::FfsFile OtherFile(std::size_t BodyLength = 40);

}  // namespace portolan::test
