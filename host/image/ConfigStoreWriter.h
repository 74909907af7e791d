// SPDX-License-Identifier: Apache-2.0
// Configuration stores as the module reads them: a header, then GUID, name and
// value records back to back, then an optional 0xFF end. The bytes fit the
// primary store's flash area as well as the flash-map file's body (the fallback
// store). Checksums are computed here; knobs break one record on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigStore.h"
#include "image/ImageBuilder.h"

namespace portolan::image {

// The distance a reader steps from a record to the next: 4 for a skipped record
// with Type bits 0x40, 0x10 and 0x08 all set, (Size - 12) x 16^scale + 12 for a
// live value record, Size for any other. 0 for a live value record under 12
// bytes, which has no length.
std::uint32_t StoreRecordLength(std::uint8_t Type, std::uint16_t Size, std::uint32_t Attributes);

// Per-record knobs. A typed record is written as long as a reader takes it to
// be from its Type and Size as written (StoreRecordLength, at least its 4-byte
// header): its natural bytes are cut or zero-padded to that, so the record that
// follows starts where a reader looks for it.
struct StoreRecordKnobs {
  std::optional<std::uint8_t> Type;         // the Type byte, e.g. 0x51 (superseded), 0x59, 0x01, 0xC9
  std::optional<std::uint16_t> Size;        // the Size field
  std::optional<std::uint32_t> DataLength;  // scaled values: the DataLength field
  std::uint32_t Attributes = 0;             // value attributes besides the scale code
  bool BadChecksum = false;                 // the Checksum byte off by one
};

struct StoreRecordLayout {
  std::uint32_t Offset = 0;  // from the store's start
  std::uint32_t Length = 0;  // bytes written for it
  std::uint8_t Type = 0;
  std::uint16_t Size = 0;
};

class ConfigStoreWriter {
 public:
  // The header's HeaderLength field and the offset of the first record; the
  // header's bytes after its fields are 0. At least 4, the bytes that hold it.
  ConfigStoreWriter &HeaderLength(std::uint16_t Length);

  ConfigStoreWriter &Guid(std::uint16_t Index, const EFI_GUID &Guid, const StoreRecordKnobs &Knobs = {});
  // The name's characters and a terminating 0x0000.
  ConfigStoreWriter &Name(std::uint16_t Index, std::u16string_view Name, const StoreRecordKnobs &Knobs = {});
  // Scale code 0: the data follow Attributes and Size is 12 + their length.
  // Scale codes 1 to 3: DataLength and the data follow Attributes, and Size is
  // the smallest whose scaled record length holds them.
  ConfigStoreWriter &Value(std::uint16_t GuidIndex, std::uint16_t NameIndex, const Bytes &Data, std::uint8_t Scale = 0,
                           const StoreRecordKnobs &Knobs = {});
  // Type, Checksum and Size (4 + the body's length unless overridden), then the
  // body exactly as given.
  ConfigStoreWriter &Record(std::uint8_t Type, const Bytes &Body, std::optional<std::uint16_t> SizeOverride = {});

  // The store, with the 0xFF end after the last record when EndMarker is set.
  Bytes Finish(bool EndMarker = true) const;

  // The records in the order added, where they land.
  std::vector<StoreRecordLayout> Records() const;
  // Offset of the byte after the last record: where the end marker goes.
  std::uint32_t EndOffset() const;

 private:
  struct Entry {
    std::uint8_t Type;
    std::uint16_t Size;
    Bytes Body;  // what follows the 4-byte header, as written
    bool BadChecksum;
  };
  void Add(const std::string &What, std::uint8_t Type, std::uint64_t Size, Bytes Body, bool Fit, bool BadChecksum);

  std::uint16_t HeaderLength_ = STORE_HEADER_SIZE;
  std::vector<Entry> Entries_;
};

}  // namespace portolan::image
