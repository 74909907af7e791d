/*
 * Looks an address range up in the process's memory map and reads the permissions of the mapping
 * that holds it.
 */
#include "support/ReadOnly.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace portolan::test {

bool IsReadOnlyMemory(const void *Address, std::size_t Length) {
  const auto Start = reinterpret_cast<std::uintptr_t>(Address);
  const std::uintptr_t End = Start + Length;
  std::FILE *Maps = std::fopen("/proc/self/maps", "r");
  if (Maps == nullptr) return false;
  bool ReadOnly = false;
  char Line[512];
  while (std::fgets(Line, sizeof(Line), Maps) != nullptr) {
    std::uintptr_t From = 0, To = 0;
    char Perms[5] = {};
    if (std::sscanf(Line, "%" SCNxPTR "-%" SCNxPTR " %4s", &From, &To, Perms) != 3) continue;
    // The range must fit inside a single entry. If none contains it, or the map cannot be opened,
    // the answer is false.
    if (Start >= From && End <= To) {
      ReadOnly = Perms[0] == 'r' && Perms[1] != 'w';
      break;
    }
  }
  std::fclose(Maps);
  return ReadOnly;
}

}  // namespace portolan::test
