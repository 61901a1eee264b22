# The Linux build as 32-bit x86 code: Debian's multilib compilers with -m32. Not a cross
# build to CMake (the programs run on this machine, natively or through qemu-user where the
# kernel has no 32-bit support; scripts/wine/binfmt.sh registers it), so tests run as they are.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
