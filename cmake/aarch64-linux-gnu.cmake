# Cross build for arm64 hosts with Debian's cross compiler (crossbuild-essential-arm64) and
# the arm64 libraries of the multiarch -dev packages (scripts/install-deps arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Its programs run here under qemu-user, which binfmt starts for them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZR_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ZR_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZR_TRIPLET}-g++)
# nm and readelf that know the target (the post-link check and the ELF test use them).
set(CMAKE_NM ${ZR_TRIPLET}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${ZR_TRIPLET}-readelf CACHE FILEPATH "")

# Libraries and headers of the target only; programs (scdoc, gzip) of the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZR_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZR_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Test programs run through qemu-user when binfmt is not set up for them. ZR_UNDER_QEMU tells
# a test that its kernel interfaces pass through qemu's translation, which lacks some of them.
find_program(ZR_QEMU qemu-aarch64-static)
if(ZR_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR env ZR_UNDER_QEMU=1 ${ZR_QEMU})
endif()
