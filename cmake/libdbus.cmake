# libdbus-1, Debian's static archive, as the target libdbus-1-static; the
# notice that goes with it in dbus_license.
#
# For the build machine's architecture, Debian's libdbus-1-dev as installed.
# For arm64, the same version of Debian's arm64 libdbus-1-dev, fetched into the
# build tree: a rebuild takes the same bytes.
execute_process(COMMAND dpkg-query -W "-f=\${Version}" libdbus-1-dev
                OUTPUT_VARIABLE dbus_installed RESULT_VARIABLE dbus_query
                ERROR_QUIET)
if(NOT dbus_query EQUAL 0 OR NOT dbus_installed)
  message(FATAL_ERROR "libdbus-1-dev is not installed (scripts/setup)")
endif()
set(LIBDBUS_VERSION "${dbus_installed}" CACHE STRING
    "The Debian version of libdbus-1-dev to link (for another architecture, fetched)")

if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    message(FATAL_ERROR "libdbus-1: no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(dbus_triplet aarch64-linux-gnu)
  set(dbus_root "${CMAKE_BINARY_DIR}/_deps/libdbus-1-dev-arm64")
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/fetch-debian-deb.sh"
            arm64 libdbus-1-dev "${LIBDBUS_VERSION}" "${dbus_root}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS "${dbus_root}/VERSION" dbus_fetched LIMIT_COUNT 1)
  if(NOT dbus_fetched STREQUAL LIBDBUS_VERSION)
    message(FATAL_ERROR "${dbus_root} holds libdbus-1-dev ${dbus_fetched}, not "
                        "${LIBDBUS_VERSION}: remove it to fetch again")
  endif()
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                  OUTPUT_VARIABLE dbus_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT dbus_triplet)
    set(dbus_triplet x86_64-linux-gnu)
  endif()
  set(dbus_root "")
endif()
message(STATUS "libdbus-1: Debian's libdbus-1-dev ${LIBDBUS_VERSION} for ${dbus_triplet}")

set(dbus_lib "${dbus_root}/usr/lib/${dbus_triplet}/libdbus-1.a")
set(dbus_includes "${dbus_root}/usr/include/dbus-1.0"
                  "${dbus_root}/usr/lib/${dbus_triplet}/dbus-1.0/include")
foreach(f "${dbus_lib}" "${dbus_root}/usr/include/dbus-1.0/dbus/dbus.h"
          "${dbus_root}/usr/lib/${dbus_triplet}/dbus-1.0/include/dbus/dbus-arch-deps.h")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "libdbus-1: ${f} is missing")
  endif()
endforeach()

# What libdbus-1 asks of libsystemd, which a client never uses; after it on
# the link line.
add_library(sd-daemon-stub STATIC "${PROJECT_SOURCE_DIR}/apply/sd_daemon_stub.cpp")
add_library(libdbus-1-static STATIC IMPORTED)
set_target_properties(libdbus-1-static PROPERTIES
  IMPORTED_LOCATION "${dbus_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${dbus_includes}"
  INTERFACE_LINK_LIBRARIES "sd-daemon-stub;Threads::Threads")
set(dbus_license "${dbus_root}/usr/share/doc/libdbus-1-dev/copyright")
