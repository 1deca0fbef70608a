# The libraries the programs link, found the same way on Debian and on
# FreeBSD, where packages install below /usr/local. CMAKE_PREFIX_PATH is
# searched before the system's folders, so another prefix can be given there.
# A library that is missing stops the configuration, naming the package to
# install on each system.

find_package(PkgConfig QUIET)

# velto_find_library(<name> HEADER <header> [PATH_SUFFIXES <folder>...]
#                    LIBRARY <lib> [PKGCONFIG <module>]
#                    DEBIAN <packages> FREEBSD <package>)
# Defines the imported target velto::<name> from the folder holding HEADER
# (cached as <NAME>_INCLUDE_DIR), looked for in each include folder and in
# its PATH_SUFFIXES subfolders, and the library LIBRARY (<NAME>_LIBRARY).
# Sets <NAME>_HEADER to the name to include: "<folder>/<header>" when found
# in a subfolder, whose parent is then the include folder. A pkg-config
# module, where pkg-config knows it, adds its folders as hints.
function(velto_find_library name)
  cmake_parse_arguments(arg "" "HEADER;LIBRARY;PKGCONFIG;DEBIAN;FREEBSD" "PATH_SUFFIXES" ${ARGN})
  string(TOUPPER "${name}" var)
  if(arg_PKGCONFIG AND PKG_CONFIG_FOUND)
    pkg_check_modules(PC_${var} QUIET ${arg_PKGCONFIG})
  endif()
  # One name with subfolders rather than several names: every name would
  # be looked for in all folders before the next, and a prefix given first
  # would lose to the system's folders.
  find_path(${var}_INCLUDE_DIR NAMES ${arg_HEADER} PATH_SUFFIXES ${arg_PATH_SUFFIXES}
    HINTS ${PC_${var}_INCLUDE_DIRS})
  find_library(${var}_LIBRARY NAMES ${arg_LIBRARY} HINTS ${PC_${var}_LIBRARY_DIRS})
  if(NOT ${var}_INCLUDE_DIR OR NOT ${var}_LIBRARY)
    set(header ${arg_HEADER})
    if(arg_PATH_SUFFIXES)
      list(JOIN arg_PATH_SUFFIXES "/${arg_HEADER} or " header)
      set(header "${header}/${arg_HEADER}")
    endif()
    message(FATAL_ERROR "${header} and lib${arg_LIBRARY} not found; install "
      "${arg_DEBIAN} (Debian) or ${arg_FREEBSD} (FreeBSD: pkg install ${arg_FREEBSD}), "
      "or name their prefix in CMAKE_PREFIX_PATH")
  endif()
  set(include_dir "${${var}_INCLUDE_DIR}")
  set(header "${arg_HEADER}")
  get_filename_component(folder "${include_dir}" NAME)
  if(folder IN_LIST arg_PATH_SUFFIXES)
    get_filename_component(include_dir "${include_dir}" DIRECTORY)
    set(header "${folder}/${arg_HEADER}")
  endif()
  set(${var}_HEADER "${header}" PARENT_SCOPE)
  add_library(velto::${name} INTERFACE IMPORTED)
  set_target_properties(velto::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_LINK_LIBRARIES "${${var}_LIBRARY}")
  message(STATUS "velto::${name}: ${${var}_LIBRARY}, <${header}> in ${include_dir}")
endfunction()

velto_find_library(deflate HEADER libdeflate.h LIBRARY deflate PKGCONFIG libdeflate
  DEBIAN libdeflate-dev FREEBSD libdeflate)

# The RAR library: Debian installs include/unrar/dll.hpp, FreeBSD's port
# include/libunrar/dll.hpp. The sources include "unrar_dll.h", written here
# to name the one found.
velto_find_library(unrar HEADER dll.hpp PATH_SUFFIXES unrar libunrar LIBRARY unrar
  DEBIAN "libunrar-dev and libunrar-headers from non-free" FREEBSD libunrar)
configure_file(${CMAKE_CURRENT_LIST_DIR}/unrar_dll.h.in
  ${CMAKE_BINARY_DIR}/generated/unrar_dll.h @ONLY)
set_property(TARGET velto::unrar APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)

# OpenSSL 3: FreeBSD 14 carries it in the base system; on older releases
# install the port and give -DOPENSSL_ROOT_DIR=/usr/local.
find_package(OpenSSL 3.0)
if(NOT OPENSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 not found; install libssl-dev (Debian), or on FreeBSD "
    "before 14 pkg install openssl and configure with -DOPENSSL_ROOT_DIR=/usr/local")
endif()

# zlib, for joining the CRC-32s of a payload's parts (libdeflate has no such
# routine): part of FreeBSD's base system; Debian's zlib1g-dev.
find_package(ZLIB)
if(NOT ZLIB_FOUND)
  message(FATAL_ERROR "zlib not found; install zlib1g-dev (Debian); FreeBSD has it in the base system")
endif()
