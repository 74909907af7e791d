/*
 * Holds the fixed table that pairs each finding code with a one-line meaning, and answers two
 * questions from it: what the codes are, and whether a given text is one of them. Both answers
 * read the same constant array, so a row added or removed there changes the listing and the check
 * together, with no second list to update. The table is built at compile time and is never written
 * afterwards, so there is no set-up step and calls may come in any order or from several threads
 * at once.
 */
#include "review/FindingCodes.h"

#include <algorithm>

namespace portolan::inspect {
namespace {

// Each row is filled by position, code first and meaning second. Both are string views, so a
// swapped pair would still compile, and the check would then accept the sentence instead of the
// code. The array's length is deduced from its rows, so a new row needs no count changed. Limits
// named in a meaning, such as the 500 findings or the 20-byte header, are plain text tied to no
// constant here, and have to be edited by hand if the limit they describe changes.
constexpr FindingCode kCodes[] = {
    {"volume-header-length", "HeaderLength is no sound header size"},
    {"volume-header-checksum", "the volume header's checksum is wrong"},
    {"volume-file-system", "the file system GUID is not EFI_FIRMWARE_FILE_SYSTEM2"},
    {"volume-length", "FvLength is 0 or runs past 4 GiB"},
    {"volume-past-image", "FvLength runs past the image"},
    {"volume-shorter-than-header", "FvLength is shorter than the header"},
    {"volume-ext-header-outside", "the extension header lies outside the image"},
    {"volume-too-short-to-walk", "FvLength is below one file header"},
    {"volume-first-file-outside", "the first file would start past the volume or 4 GiB"},
    {"volume-walk-leaves-image", "the walk reaches outside the image"},
    {"volume-bytes-after-free-space", "bytes after the free space are not erased"},
    {"volume-mixed-polarity", "volumes of one part erase to different values"},
    {"volume-below-window", "the volume lies below the flash window"},
    {"nested-volumes-capped", "nested volumes past the search's bound on depth or count, not looked into"},
    {"nested-volume-past-section", "a nested volume's FvLength runs past its volume image section"},
    {"file-header-leaves-image", "a file header runs out of the image"},
    {"file-header-checksum", "a data-valid file's header checksum is wrong: the volume is corrupted"},
    {"file-state", "a file state the walk refuses"},
    {"file-size-zero", "a file whose Size is 0"},
    {"file-deleted-header-checksum", "a deleted file's header checksum is wrong"},
    {"file-size-below-header", "a file's Size is smaller than its header"},
    {"file-past-volume-end", "a file runs past its volume's end"},
    {"file-checksum", "a file's data checksum is wrong"},
    {"file-duplicate-name", "a second valid file of the same name"},
    {"file-data-alignment", "a file's data is off the alignment its attributes ask for"},
    {"file-pe32-alignment", "a PEIM's PE32 image is off its SectionAlignment"},
    {"signature-in-code", "\"_FLASH_MAP\" inside code, not a table"},
    {"table-in-code", "the table the module uses lies inside code"},
    {"table-header-outside-image", "a table's NumEntries lies outside the image"},
    {"table-past-image", "a table's entries run past the image"},
    {"tables-not-listed", "more signatures than the tables listed"},
    {"table-other", "another table beside the one the module uses"},
    {"table-not-found-by-module", "tables exist, but the module's search finds none"},
    {"no-table", "no table anywhere outside code"},
    {"no-boot-volume", "no volume to take as the boot volume"},
    {"no-main-area", "no Kind 0 area of type 1"},
    {"no-store-area", "no Kind 1 area named gConfigStoreAreaGuid"},
    {"area-kind-unpublished", "an area of a Kind the module does not publish"},
    {"area-length-zero", "an area of Length 0"},
    {"area-past-4gib", "an area that runs past 4 GiB"},
    {"area-outside-image", "an area that starts outside the image"},
    {"area-unaligned", "an area off 4 KiB erase blocks"},
    {"area-type-repeated", "an area type that an earlier area has"},
    {"area-main-kind-1", "area type 1 in a Kind 1 entry"},
    {"main-area-not-sound", "the main area holds no sound volume: recovery"},
    {"area-overlap", "areas that overlap without nesting"},
    {"area-nested", "an area inside another"},
    {"area-gap", "flash no area covers"},
    {"store-area-over-volume", "the primary store's area overlaps a volume"},
    {"store-area-over-flash-map-file", "the primary store's area overlaps the flash-map file"},
    {"no-fallback-store", "no walk met the flash-map file: no fallback store"},
    {"store-below-window", "a store below the flash window"},
    {"store-region-zero", "a store region of base or size 0"},
    {"store-outside-image", "a store region outside the image"},
    {"store-past-image", "a store region that runs past the image"},
    {"store-too-small", "a store region too small for its header"},
    {"store-header-length", "a store's HeaderLength below the 20-byte header"},
    {"store-header-checksum", "a store header's checksum is wrong"},
    {"store-no-vendor-guid", "no GUID record carries gConfigVendorGuid"},
    {"store-pool-budget", "one lookup on the store takes more heap than the budget"},
    {"stores-pool-budget", "a lookup through both stores takes more heap than the budget"},
    {"record-header-past-end", "a record's header runs past the region: the store does not open"},
    {"record-length-zero", "a record length of 0: the store does not open"},
    {"record-past-end", "a live record runs past the region: the store does not open"},
    {"record-skipped-past-end", "a skipped record runs past the region"},
    {"record-checksum", "a record's checksum is wrong"},
    {"record-left-out", "a live record too short for its fields: the reader leaves it out"},
    {"record-over-pool-allocation", "a live record larger than one pool allocation: the reader leaves it out"},
    {"records-not-listed", "more records than are listed"},
    {"record-index-none", "a GUID or name record of index 0xFFFF"},
    {"record-value-repeated", "a second live value for one GUID and name"},
    {"record-guid-index-missing", "a value whose GUID record is missing"},
    {"record-name-index-missing", "a value whose name record is missing"},
    {"findings-left-out", "past 500 findings, the rest are left out"},
};

}  // namespace

// The span points straight at the table and takes its length from the array's type, so nothing is
// copied. The array and its string literals last as long as the program, so a caller may keep the
// span or any view taken from it.
std::span<const FindingCode> FindingCodes() { return kCodes; }

// Takes the bare code and compares it whole and case-sensitively: "file-state" is found, while
// "File-State", "file-stat" and the empty text are not. An argument of the form CODE@ADDR has to
// be split first, since "file-state@0xFF9C0000" equals no row.
bool IsFindingCode(std::string_view Code) {
  // The rows are grouped by subject and not sorted, so a binary search would miss codes; this
  // scans from the top and stops at the first match.
  return std::any_of(std::begin(kCodes), std::end(kCodes), [&](const FindingCode &C) { return C.Code == Code; });
}

}  // namespace portolan::inspect
