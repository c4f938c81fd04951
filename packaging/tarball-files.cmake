# Run by cpack after staging, before packing (CPACK_PRE_BUILD_SCRIPTS). The tarball has no
# package manager to remove it: it carries the list of its own files, one path a line from
# the root it is unpacked into, the list itself included, and no folder, so that removing
# what it lists removes nothing that was there before.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(list_name usr/share/doc/zendrels/files)
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(top "")
set(paths "")
foreach(f IN LISTS staged)
  # Below the tarball's one top folder: TOP/usr/...
  if(NOT f MATCHES "^(([^/]+/)?)(usr/.*)$")
    message(FATAL_ERROR "tarball-files: unexpected staged file ${f}")
  endif()
  set(top "${CMAKE_MATCH_1}")
  list(APPEND paths "${CMAKE_MATCH_3}")
endforeach()
list(APPEND paths ${list_name})
list(REMOVE_DUPLICATES paths)
list(SORT paths)
list(JOIN paths "\n" text)
file(WRITE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${top}${list_name}" "${text}\n")
