# A fully static, position-independent plugin (-static-pie): the C library, the C++ runtime,
# zlib, libuuid, RE2 and the stack-trace library all linked in. The program then has no
# interpreter and no needed library, so it starts on any C library a host has (old glibc,
# musl) and maps no shared libraries at all. Builds whose sanitizers bring runtimes of
# their own (ZR_LEAN off) keep the dynamic link.
option(ZR_STATIC "Link the plugin fully static (-static-pie) in the lean build" ON)
set(ZR_STATIC_PIE OFF)
if(ZR_STATIC AND ZR_LEAN)
  set(ZR_STATIC_PIE ON)
  # The archives of zlib and libuuid instead of their shared objects, for every program of
  # the build: the tests then link what the plugin links.
  find_library(ZR_ZLIB_STATIC NAMES libz.a REQUIRED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${ZR_ZLIB_STATIC}
                        IMPORTED_LOCATION_RELEASE ${ZR_ZLIB_STATIC})
  find_library(ZR_UUID_STATIC NAMES libuuid.a HINTS ${UUID_LIBRARY_DIRS} REQUIRED)
  set_property(TARGET PkgConfig::UUID PROPERTY INTERFACE_LINK_LIBRARIES ${ZR_UUID_STATIC})
endif()

# Static glibc cannot serve what it would load at run time: the name-service switch
# (users, groups, hosts, services), dlopen and iconv's converters. A program linked with
# any of them links fine and fails on the host; so the link fails instead. An entry of
# ZR_STATIC_ALLOWED names a symbol that may stay, and why it never runs.
set(ZR_STATIC_FORBIDDEN
    getpwnam getpwnam_r getpwuid getpwuid_r getpwent getpwent_r
    getgrnam getgrnam_r getgrgid getgrgid_r getgrent getgrent_r getgrouplist initgroups
    getspnam getspnam_r getlogin getlogin_r
    getaddrinfo getnameinfo gethostbyname gethostbyname_r gethostbyname2 gethostbyname2_r
    gethostbyaddr gethostbyaddr_r gethostent getservbyname getservbyname_r getservbyport
    getservbyport_r getprotobyname getprotobyname_r getprotobynumber getnetbyname
    dlopen dlmopen iconv_open)
# One "symbol: reason" entry each.
set(ZR_STATIC_ALLOWED
    "dlopen: defined for the C library's static start-up (rtld_static_init, reached from the \
destructors of thread_local objects), which fills in the table a loaded shared object would \
use; nothing in the program calls it"
    "dlmopen: as dlopen"
    "getpwnam_r: libdbus's socket code (one object with the client's) looks users up for a bus \
server's policy and for the DBUS_COOKIE_SHA1 authentication; the plugin is only ever a client \
of the system bus, which authenticates with EXTERNAL (the process's uid, sent as a number); \
the bus client's tests (dbus_test) show a connection made without any lookup"
    "getpwuid_r: as getpwnam_r"
    "getgrouplist: as getpwnam_r (a bus server's group policy)"
    "getaddrinfo: libdbus's TCP transport; the plugin's bus layer refuses every address but a \
unix socket before libdbus sees it"
    "getnameinfo: as getaddrinfo"
    "gethostbyname_r: the C library's getaddrinfo and getnameinfo bring it; as getaddrinfo"
    "gethostbyname2_r: as gethostbyname_r"
    "gethostbyaddr_r: as gethostbyname_r"
    "getservbyname_r: as gethostbyname_r"
    "getservbyport_r: as gethostbyname_r"
    "initgroups: the C library's getgrouplist brings it; as getgrouplist"
    "iconv_open: libstdc++'s numpunct converts a multibyte thousands separator of a named locale \
with it; the plugin never leaves the C locale (no setlocale, no std::locale by name)")

# Makes TARGET a static-pie program and checks its symbols after each link.
function(zr_static_program target)
  if(NOT ZR_STATIC_PIE)
    return()
  endif()
  # -static-libstdc++ makes g++ wrap the C++ runtime in -Bstatic ... -Bdynamic, after which
  # the C library is taken shared again: a program with a needed libc and no interpreter,
  # which crashes at once. -static-pie alone links every runtime statically.
  get_target_property(options ${target} LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options -static-libstdc++ -static-libgcc)
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
  endif()
  target_link_options(${target} PRIVATE -static-pie)
  set(allowed "")
  foreach(entry IN LISTS ZR_STATIC_ALLOWED)
    string(REGEX REPLACE ":.*" "" sym "${entry}")
    list(APPEND allowed ${sym})
  endforeach()
  string(REPLACE ";" "," forbidden "${ZR_STATIC_FORBIDDEN}")
  string(REPLACE ";" "," allowed "${allowed}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
            -DFORBIDDEN=${forbidden} -DALLOWED=${allowed}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_static.cmake
    VERBATIM)
endfunction()
