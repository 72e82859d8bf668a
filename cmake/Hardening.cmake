# Hardened code generation for every build, the flags Debian's dpkg-buildflags gives with
# hardening=+all: stack protector, format checks, fortified libc calls, position-independent
# executables, read-only relocations resolved at start-up. Packages built with
# dpkg-buildpackage get the same flags again from the environment; nothing here conflicts.
#
# _FORTIFY_SOURCE needs optimisation (glibc warns without it, and warnings are errors here),
# so it is set for the optimising build types only. It is left out of sanitizer and fuzzer
# builds: fortified calls go around the sanitizers' interceptors and hide the faults those
# builds are there to find. Level 2, as dpkg-buildflags gives it on Debian 12.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT KOLVANE_SANITIZE AND NOT KOLVANE_BUILD_FUZZERS)
  # -U first: the environment's CPPFLAGS may define it already, and a redefinition warns.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
