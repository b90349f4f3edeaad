# One place for the compiler settings every target of the project shares.
option(TIDEWELL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TIDEWELL_FUZZ "Build the libFuzzer targets (with clang) instead of the program" OFF)

function(tidewell_set_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT TIDEWELL_FUZZ)
    # The fuzzing build uses another compiler, whose extra warnings must not stop it.
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12's flow analysis at -O2 reports std::string and std::variant internals as overlapping
    # or uninitialised where they are not; those two stay warnings in optimised builds.
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=restrict>)
  endif()
  if(TIDEWELL_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                            -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# A GoogleTest executable whose tests CTest lists one by one (discovered when the tests run, so that a
# sanitized build does not run every test binary at build time):
#   tidewell_add_test_executable(name source... [LABEL label])
# Every test of the folder that adds it carries the CTest label of its module, the folder's name,
# so that `ctest -L net` runs the tests of one module; LABEL adds one more (e2e for the tmux tests).
# The module's label is the folder's, since a label list does not survive the discovery script.
function(tidewell_add_test_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  tidewell_set_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock tidewell::testsupport)
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(DIRECTORY PROPERTY LABELS ${module})
  set(extra)
  if(arg_LABEL)
    set(extra LABELS ${arg_LABEL})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TIDEWELL_TEST=1;LC_ALL=C.UTF-8" ${extra})
endfunction()
