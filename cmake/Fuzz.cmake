# Fuzz targets: one entry point (LLVMFuzzerTestOneInput) built two ways.
#   - With KOLVANE_BUILD_FUZZERS (clang only): a libFuzzer binary, with AddressSanitizer and
#     UndefinedBehaviorSanitizer.
#   - With KOLVANE_BUILD_TESTS: <name>_fuzz_replay, the entry point under a plain main that runs
#     it over every file of the committed corpus, and a ctest test that runs it, so that every
#     build replays the corpus, with or without libFuzzer.
#
# kolvane_fuzz_target(<name>
#     SOURCES <file>...          the entry point and what both binaries compile with it
#     CORPUS <dir>               the committed seeds (relative to the calling folder)
#     [INCLUDES <dir>...]        private include directories of both
#     [LIBS <target>...]         linked into both
#     [REPLAY_LIBS <target>...]  linked into the replay only
#     [FUZZER_SOURCES <file>...] compiled into the fuzzer only: a library's own sources, compiled
#                                again with coverage instrumentation so that the fuzzer sees their
#                                branches (the replay links the library, in REPLAY_LIBS)
#     [FUZZER_LIBS <target>...]  linked into the fuzzer only
#     [REPLAY_MAIN <file>]       the replay's main; by default varlink/fuzz/replay_main.cc, which
#                                fails on an empty corpus
#     [FUZZER <target>]          the fuzzer's name; by default <name>_fuzzer
#     [TEST <test>])             the replay test's name; by default <name>_fuzz_corpus

if(KOLVANE_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KOLVANE_BUILD_FUZZERS needs clang (libFuzzer)")
endif()

function(kolvane_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS;REPLAY_MAIN;FUZZER;TEST"
                        "SOURCES;INCLUDES;LIBS;REPLAY_LIBS;FUZZER_SOURCES;FUZZER_LIBS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_CORPUS)
    message(FATAL_ERROR "kolvane_fuzz_target(${name}): wants SOURCES and CORPUS; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_REPLAY_MAIN)
    set(arg_REPLAY_MAIN ${PROJECT_SOURCE_DIR}/varlink/fuzz/replay_main.cc)
  endif()
  if(NOT arg_FUZZER)
    set(arg_FUZZER ${name}_fuzzer)
  endif()
  if(NOT arg_TEST)
    set(arg_TEST ${name}_fuzz_corpus)
  endif()

  if(KOLVANE_BUILD_FUZZERS)
    add_executable(${arg_FUZZER} ${arg_SOURCES} ${arg_FUZZER_SOURCES})
    target_include_directories(${arg_FUZZER} PRIVATE ${arg_INCLUDES})
    target_link_libraries(${arg_FUZZER} PRIVATE ${arg_LIBS} ${arg_FUZZER_LIBS})
    target_compile_options(${arg_FUZZER} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${arg_FUZZER} PRIVATE -fsanitize=fuzzer,address,undefined)
    kolvane_warnings(${arg_FUZZER})
  endif()

  if(KOLVANE_BUILD_TESTS)
    set(replay ${name}_fuzz_replay)
    add_executable(${replay} ${arg_SOURCES} ${arg_REPLAY_MAIN})
    target_include_directories(${replay} PRIVATE ${arg_INCLUDES})
    target_link_libraries(${replay} PRIVATE ${arg_LIBS} ${arg_REPLAY_LIBS})
    kolvane_warnings(${replay})
    cmake_path(ABSOLUTE_PATH arg_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    add_test(NAME ${arg_TEST} COMMAND ${replay} ${arg_CORPUS})
  endif()
endfunction()
