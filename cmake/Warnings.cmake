# SPDX-License-Identifier: Apache-2.0
# Warning flags for everything the host compiler builds outside the module, in
# one place. Host libraries and tools link portolan_host_warnings; tests, bench
# and fuzz drivers link portolan_test_warnings. Both are linked PRIVATE, so the
# flags stay on the target that asked for them and never reach the module,
# which has its own (PORTOLAN_MODULE_FLAGS). PORTOLAN_WERROR (CMakeLists.txt)
# adds -Werror to both.

# -Wshadow: nested scopes, lambdas and constructor parameters whose names are
# easy to reuse by accident (an inner name hid the one a message meant to quote).
set(portolan_warning_flags -Wall -Wextra -Wshadow $<$<BOOL:${PORTOLAN_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3 GCC 12 reports libstdc++'s own inlined string concatenation and
  # vector insertion (GCC bugs 105329 and 107852), not anything of ours.
  list(APPEND portolan_warning_flags -Wno-restrict -Wno-array-bounds -Wno-stringop-overread)
endif()
add_library(portolan_host_warnings INTERFACE)
target_compile_options(portolan_host_warnings INTERFACE ${portolan_warning_flags})

# -Wno-missing-field-initializers: case tables and builder knobs ({.Size = 0})
# name only the fields a case changes and leave the rest at their defaults on
# purpose; GCC 12 warns even for designated initializers. After -Wextra: clang
# lets the later flag win.
add_library(portolan_test_warnings INTERFACE)
target_compile_options(portolan_test_warnings INTERFACE ${portolan_warning_flags} -Wno-missing-field-initializers)
