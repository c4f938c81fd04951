# One precompiled header of the standard library for every library, tool and benchmark (the
# tests have their own, at their own flags). At -O2 most of a library unit is code generation,
# but parsing the standard headers is still a fifth of it. nlohmann/json stays out: eleven
# units use it, and the larger header costs every other unit more than it saves those.
# GCC uses a header only when the unit's flags match the ones it was made with (-pthread
# among them, set alike on every user); -Winvalid-pch under -Werror turns a mismatch into a
# failed build rather than a silent slow one. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds
# without it, which also shows a unit that only compiles because the header brought in what
# it forgot to include.
function(zr_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zr_collect_targets(sub_targets ${sub})
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives the shared header to every library and executable defined under the given folders.
function(zr_shared_pch)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET zr_pch)
    add_library(zr_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_compile_options(zr_pch PRIVATE -pthread)
    target_precompile_headers(zr_pch PRIVATE <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
      <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
  endif()
  foreach(dir IN LISTS ARGN)
    zr_collect_targets(targets ${dir})
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
        target_precompile_headers(${t} REUSE_FROM zr_pch)
        target_compile_options(${t} PRIVATE -pthread)
      endif()
    endforeach()
  endforeach()
endfunction()
