# The libraries the programs link, found the same way on Debian and on
# FreeBSD, where packages install below /usr/local. CMAKE_PREFIX_PATH is
# searched before the system's folders, so another prefix can be given there.
# A library that is missing stops the configuration, naming the package to
# install on each system.

find_package(PkgConfig QUIET)

# velto_find_library(<name> HEADERS <header>... LIBRARY <lib>
#                    [PKGCONFIG <module>] DEBIAN <packages> FREEBSD <package>)
# Defines the imported target velto::<name> from the folder holding the first
# of HEADERS found (cached as <NAME>_INCLUDE_DIR) and the library LIBRARY
# (<NAME>_LIBRARY); sets <NAME>_HEADER to that header's name. A pkg-config
# module, where pkg-config knows it, adds its folders as hints.
function(velto_find_library name)
  cmake_parse_arguments(arg "" "LIBRARY;PKGCONFIG;DEBIAN;FREEBSD" "HEADERS" ${ARGN})
  string(TOUPPER "${name}" var)
  set(target velto::${name})
  if(arg_PKGCONFIG AND PKG_CONFIG_FOUND)
    pkg_check_modules(PC_${var} QUIET ${arg_PKGCONFIG})
  endif()
  find_path(${var}_INCLUDE_DIR NAMES ${arg_HEADERS} HINTS ${PC_${var}_INCLUDE_DIRS})
  find_library(${var}_LIBRARY NAMES ${arg_LIBRARY} HINTS ${PC_${var}_LIBRARY_DIRS})
  if(NOT ${var}_INCLUDE_DIR OR NOT ${var}_LIBRARY)
    list(JOIN arg_HEADERS " or " headers)
    message(FATAL_ERROR "${headers} and lib${arg_LIBRARY} not found; install "
      "${arg_DEBIAN} (Debian) or ${arg_FREEBSD} (FreeBSD: pkg install ${arg_FREEBSD}), "
      "or name their prefix in CMAKE_PREFIX_PATH")
  endif()
  foreach(header IN LISTS arg_HEADERS)
    if(EXISTS "${${var}_INCLUDE_DIR}/${header}")
      set(${var}_HEADER "${header}" PARENT_SCOPE)
      break()
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${var}_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${${var}_LIBRARY}")
  message(STATUS "${target}: ${${var}_LIBRARY}, headers in ${${var}_INCLUDE_DIR}")
endfunction()

velto_find_library(deflate HEADERS libdeflate.h LIBRARY deflate PKGCONFIG libdeflate
  DEBIAN libdeflate-dev FREEBSD libdeflate)

# OpenSSL 3: FreeBSD 14 carries it in the base system; on older releases
# install the port and give -DOPENSSL_ROOT_DIR=/usr/local.
find_package(OpenSSL 3.0)
if(NOT OPENSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 not found; install libssl-dev (Debian), or on FreeBSD "
    "before 14 pkg install openssl and configure with -DOPENSSL_ROOT_DIR=/usr/local")
endif()
