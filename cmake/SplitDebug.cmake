# Installed programs are stripped in the build itself, before they are signed: a signature
# covers every byte of the file, so no later step may strip (or otherwise rewrite) a signed
# program. The debug information goes into <program>.debug beside it in the build tree, which
# the stripped program names in its .gnu_debuglink section, so debuggers still find it.
#
#   kolvane_split_debug(<target>)   call before kolvane_sign_executable(<target> ...): post-build
#                                   steps run in the order they were added
#
# KOLVANE_SPLIT_DEBUG=OFF leaves the programs as linked, for a packaging tool that strips them
# itself and signs afterwards (debian/rules does: dh_strip, then the build's sign-installed
# script). Off by default in sanitizer builds, whose reports need the symbols in the program.
if(KOLVANE_SANITIZE)
  set(_kolvane_split_default OFF)
else()
  set(_kolvane_split_default ON)
endif()
option(KOLVANE_SPLIT_DEBUG "Strip installed programs after linking, keeping their debug information in <program>.debug"
       ${_kolvane_split_default})

function(kolvane_split_debug target)
  if(NOT KOLVANE_SPLIT_DEBUG)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "KOLVANE_SPLIT_DEBUG needs objcopy and strip (Debian package binutils)")
  endif()
  set(file $<TARGET_FILE:${target}>)
  # The same sections dh_strip removes from a program.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note ${file}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${file}.debug ${file}
    COMMENT "Stripping ${target} (debug information in ${target}.debug)"
    VERBATIM)
endfunction()
