/*
 * Makes the firmware files that walk and search tests put into images, either named as the flash
 * map or under an unrelated name.
 */
#include "FlashMapFiles.h"

#include "FlashMap.h"

namespace portolan::test {
namespace {

constexpr EFI_GUID kOther = {0x0badf00d, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};

}  // namespace

const image::Bytes &OneEntryTable() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const image::Bytes Table =
      image::FlashMapTable({{gConfigStoreAreaGuid, FLASH_MAP_KIND_AREA, 2, 0xFFF80000, 0x1000}});
  return Table;
}

image::FfsFile MapFile(std::size_t Lead, bool WithTable) {
  image::FfsFile F;
  F.Name = gFlashMapFileGuid;
  image::Bytes Data(Lead, 0);
  if (WithTable) Data.insert(Data.end(), OneEntryTable().begin(), OneEntryTable().end());
  F.Sections = {{EFI_SECTION_RAW, Data}};
  return F;
}

image::FfsFile OtherFile(std::size_t BodyLength) {
  image::FfsFile F;
  F.Name = kOther;
  F.Body = image::Bytes(BodyLength, 0x3C);
  return F;
}

}  // namespace portolan::test
