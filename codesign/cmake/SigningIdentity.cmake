# The build's trust anchor and signing identity, and kolvane_sign_executable().
#
# Settings (cache):
#   KOLVANE_TRUST_ANCHOR   the maker's root CA certificate (PEM); compiled into CodeSign as the one
#                          anchor signatures must chain to. Empty: the checkout's development
#                          identity is used, made on first need in KOLVANE_DEV_IDENTITY_DIR.
#   KOLVANE_DEV_IDENTITY_DIR  where the development identity is kept (mode 0700): by default
#                          <checkout>/build/codesign-identity/dev, one for every build directory
#                          of the checkout and for dpkg-buildpackage, so that a program signed
#                          with it is admitted by every daemon built from the checkout; in the
#                          build tree when the checkout cannot be written.
#   KOLVANE_SIGNING_KEY    the private key (PEM, unencrypted) the project's executables are signed
#                          with; required with KOLVANE_TRUST_ANCHOR.
#   KOLVANE_SIGNING_CHAIN  the signer's certificate followed by its intermediates (PEM); required
#                          with KOLVANE_TRUST_ANCHOR.
#
# Set for every folder (CACHE INTERNAL), naming the identity this build trusts and signs with
# (the development identity unless KOLVANE_TRUST_ANCHOR is given):
#   KOLVANE_DEV_TRUST_ANCHOR   anchor certificate (PEM)
#   KOLVANE_DEV_SIGNING_KEY    signing key (PEM)
#   KOLVANE_DEV_SIGNING_CHAIN  signer certificate and intermediates (PEM)
#   KOLVANE_DEV_IDENTITY_GENERATED  TRUE when the development identity is in use
#
# kolvane_sign_executable(<target> IDENTIFIER <identifier> [KEY <key.pem> CHAIN <chain.pem>])
#   signs the target's output file in place after every link, with the build's identity or the
#   given one, using the kolvane-codesign tool (built first). Call it in the folder that defines the target.
#
# The key files are never printed: openssl's output is captured and shown only on failure.

set(KOLVANE_TRUST_ANCHOR "" CACHE FILEPATH "Trust anchor: the maker's root CA certificate (PEM); empty = development identity in the build tree")
set(KOLVANE_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) to sign the project's executables with")
set(KOLVANE_SIGNING_CHAIN "" CACHE FILEPATH "Signer certificate and intermediates (PEM) matching KOLVANE_SIGNING_KEY")

set(_kolvane_identity_script ${CMAKE_CURRENT_LIST_DIR}/make-identity.sh)

# Creates identity KIND ("dev" or "test") in DIR unless it exists for the current team; build
# directories configured at the same time wait for each other.
function(kolvane_make_identity kind dir)
  get_filename_component(parent ${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(LOCK ${dir}.lock GUARD FUNCTION TIMEOUT 300)
  set(stamp ${dir}/identity.stamp)
  set(want "${kind} ${KOLVANE_TEAM_ID} 2")
  if(kind STREQUAL "dev")
    set(outputs anchor.pem signing.key signing-chain.pem)
  else()
    set(outputs root.pem good.key good-chain.pem)
  endif()
  set(complete TRUE)
  foreach(output identity.stamp ${outputs})
    if(NOT EXISTS ${dir}/${output})
      set(complete FALSE)
    endif()
  endforeach()
  if(complete)
    file(READ ${stamp} have)
    if(have STREQUAL want)
      return()
    endif()
  endif()
  find_program(KOLVANE_OPENSSL_COMMAND openssl)
  if(NOT KOLVANE_OPENSSL_COMMAND)
    message(FATAL_ERROR "The openssl command (Debian package 'openssl') is needed to create the ${kind} signing identity")
  endif()
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND sh ${_kolvane_identity_script} ${kind} ${dir} ${KOLVANE_TEAM_ID}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${dir})
    message(FATAL_ERROR "Creating the ${kind} signing identity failed:\n${err}")
  endif()
  file(WRITE ${stamp} "${want}")
endfunction()

function(_kolvane_absolute var)
  if(${var})
    get_filename_component(path "${${var}}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${var}: no such file: ${path}")
    endif()
    set(${var} "${path}" PARENT_SCOPE)
  endif()
endfunction()

if(KOLVANE_TRUST_ANCHOR)
  if(NOT KOLVANE_SIGNING_KEY OR NOT KOLVANE_SIGNING_CHAIN)
    message(FATAL_ERROR "KOLVANE_TRUST_ANCHOR needs KOLVANE_SIGNING_KEY and KOLVANE_SIGNING_CHAIN to sign the project's executables")
  endif()
  set(_anchor ${KOLVANE_TRUST_ANCHOR})
  set(_key ${KOLVANE_SIGNING_KEY})
  set(_chain ${KOLVANE_SIGNING_CHAIN})
  foreach(v _anchor _key _chain)
    _kolvane_absolute(${v})
  endforeach()
  find_program(KOLVANE_OPENSSL_COMMAND openssl)
  if(KOLVANE_OPENSSL_COMMAND)
    execute_process(COMMAND ${KOLVANE_OPENSSL_COMMAND} x509 -in ${_anchor} -noout
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "KOLVANE_TRUST_ANCHOR is not a PEM certificate:\n${err}")
    endif()
  endif()
  set(_generated FALSE)
else()
  if(KOLVANE_SIGNING_KEY OR KOLVANE_SIGNING_CHAIN)
    message(FATAL_ERROR "KOLVANE_SIGNING_KEY and KOLVANE_SIGNING_CHAIN need KOLVANE_TRUST_ANCHOR")
  endif()
  set(_default_dir ${CMAKE_SOURCE_DIR}/build/codesign-identity/dev)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/build)
    # A checkout that cannot be written keeps it in the build tree.
    execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_SOURCE_DIR}/build
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      set(_default_dir ${CMAKE_BINARY_DIR}/codesign-identity/dev)
    endif()
  endif()
  set(KOLVANE_DEV_IDENTITY_DIR ${_default_dir} CACHE PATH
      "Where the development identity is kept: one per checkout, shared by its build directories")
  set(_dir ${KOLVANE_DEV_IDENTITY_DIR})
  kolvane_make_identity(dev ${_dir})
  set(_anchor ${_dir}/anchor.pem)
  set(_key ${_dir}/signing.key)
  set(_chain ${_dir}/signing-chain.pem)
  set(_generated TRUE)
endif()

set(KOLVANE_DEV_TRUST_ANCHOR ${_anchor} CACHE INTERNAL "Trust anchor of this build")
set(KOLVANE_DEV_SIGNING_KEY ${_key} CACHE INTERNAL "Signing key of this build")
set(KOLVANE_DEV_SIGNING_CHAIN ${_chain} CACHE INTERNAL "Signing chain of this build")
set(KOLVANE_DEV_IDENTITY_GENERATED ${_generated} CACHE INTERNAL "The development identity is in use")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_anchor})

function(kolvane_sign_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IDENTIFIER;KEY;CHAIN" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_IDENTIFIER)
    message(FATAL_ERROR "usage: kolvane_sign_executable(<target> IDENTIFIER <identifier> [KEY <key.pem> CHAIN <chain.pem>])")
  endif()
  if(arg_KEY AND arg_CHAIN)
    set(key ${arg_KEY})
    set(chain ${arg_CHAIN})
  elseif(NOT arg_KEY AND NOT arg_CHAIN)
    set(key ${KOLVANE_DEV_SIGNING_KEY})
    set(chain ${KOLVANE_DEV_SIGNING_CHAIN})
  else()
    message(FATAL_ERROR "kolvane_sign_executable(${target}): KEY and CHAIN go together")
  endif()
  add_dependencies(${target} kolvane-codesign)
  # Signing runs after each link, so a new identity or a new tool relinks (and re-signs) the target.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${key} ${chain} $<TARGET_FILE:kolvane-codesign>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:kolvane-codesign> sign --replace --identifier ${arg_IDENTIFIER} --key ${key} --chain ${chain}
            $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${arg_IDENTIFIER}"
    VERBATIM)
endfunction()
