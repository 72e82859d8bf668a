# The version the project's programs print. A build that trusts the throw-away development
# identity says so in its version (and packages built from it carry the same mark), so such a
# build is never mistaken for a release.
#
#   kolvane_version_definition(<target>)   defines KOLVANE_VERSION="<version>" for the target
#
# KOLVANE_DEV_IDENTITY_GENERATED is known once codesign/ is configured; call this in folders
# added after it.
function(kolvane_version_definition target)
  set(version ${PROJECT_VERSION})
  if(KOLVANE_DEV_IDENTITY_GENERATED)
    string(APPEND version "+devidentity")
  endif()
  target_compile_definitions(${target} PRIVATE KOLVANE_VERSION="${version}")
endfunction()
