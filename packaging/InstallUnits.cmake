# Runs at install time (cmake --install, cpack): writes the systemd units with the daemon's
# path under the prefix of this installation, which CPack chooses only then, and installs
# them. Expects KOLVANE_TEMPLATE_DIR, KOLVANE_STAGING_DIR, KOLVANE_MACH_SERVICE,
# KOLVANE_SOCKET_PATH, KOLVANE_LIBEXECDIR and KOLVANE_SYSTEMD_UNITDIR from install(CODE).
foreach(dir KOLVANE_LIBEXECDIR KOLVANE_SYSTEMD_UNITDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(_${dir} "${${dir}}")
  else()
    set(_${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(KOLVANE_HELPER_EXEC "${_KOLVANE_LIBEXECDIR}/${KOLVANE_MACH_SERVICE}")

set(_units)
foreach(kind socket service)
  set(_out "${KOLVANE_STAGING_DIR}/${KOLVANE_MACH_SERVICE}.${kind}")
  configure_file("${KOLVANE_TEMPLATE_DIR}/helper.${kind}.in" "${_out}" @ONLY)
  list(APPEND _units "${_out}")
endforeach()
file(INSTALL DESTINATION "${_KOLVANE_SYSTEMD_UNITDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${_units})
