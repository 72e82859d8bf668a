# Build-time identities of the helper. They are fixed into the binaries; the
# helper reads no configuration at run time.
set(KOLVANE_APP_IDENTIFIER "com.kolvane.desktop" CACHE STRING
    "Bundle identifier of the companion application (reverse-DNS, also a Varlink interface name)")
set(KOLVANE_TEAM_ID "KOLVANE7Q2" CACHE STRING
    "Developer team identifier: exactly ten upper-case ASCII letters or digits")

# A Varlink interface name: dot-separated parts of ASCII letters, digits and
# inner hyphens; the first part starts with a letter; at least two parts.
set(_part "[A-Za-z0-9]([-]*[A-Za-z0-9])*")
if(NOT KOLVANE_APP_IDENTIFIER MATCHES "^[A-Za-z]([-]*[A-Za-z0-9])*(\\.${_part})+$")
  message(FATAL_ERROR "KOLVANE_APP_IDENTIFIER '${KOLVANE_APP_IDENTIFIER}' is not a reverse-DNS name usable as a Varlink interface name")
endif()
string(LENGTH "${KOLVANE_APP_IDENTIFIER}" _len)
if(_len GREATER 90)
  message(FATAL_ERROR "KOLVANE_APP_IDENTIFIER is longer than 90 characters (the socket path must fit sockaddr_un)")
endif()
if(NOT KOLVANE_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "KOLVANE_TEAM_ID '${KOLVANE_TEAM_ID}' must be exactly ten upper-case ASCII letters or digits")
endif()

set(KOLVANE_MACH_SERVICE "${KOLVANE_APP_IDENTIFIER}.helper")
set(KOLVANE_PLIST_NAME "${KOLVANE_MACH_SERVICE}.plist")
set(KOLVANE_SOCKET_PATH "/run/${KOLVANE_MACH_SERVICE}")
