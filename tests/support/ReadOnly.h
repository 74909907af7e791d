// Whether memory is mapped read-only in this process: constant data of the
// module must land there, as it will in flash.
#pragma once

#include <cstddef>

namespace portolan::test {

// TRUE when every byte of [Address, Address + Length) lies in a mapping of
// /proc/self/maps without write permission.
bool IsReadOnlyMemory(const void *Address, std::size_t Length);

}  // namespace portolan::test
