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
# sanitized build does not run every test binary at build time).
function(tidewell_add_test_executable name)
  add_executable(${name} ${ARGN})
  tidewell_set_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock tidewell::testsupport)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TIDEWELL_TEST=1;LC_ALL=C.UTF-8")
endfunction()
