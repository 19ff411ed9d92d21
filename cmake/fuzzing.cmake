# In-process fuzzing with libFuzzer (clang-16), in a build folder of its own:
#   cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
#         -DQM_FUZZ_LIBFUZZER=ON -DQM_SANITIZE=address,undefined -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF
#   cmake --build build/fuzz --target datamap-fuzz
#   build/fuzz/tools/datamap-fuzz/datamap-fuzz -runs=10000000 corpus-dir tools/datamap-fuzz/corpus
#
# Each harness lives in tools/<name>-fuzz/ and calls qm_fuzz_harness(<name> <sources>):
#   qm_<name>_fuzz_harness  the harness library (harness.h: qm::fuzz::run_one, seed_inputs)
#   <name>-fuzz-replay      in every build; runs the seeds, the checked-in corpus/ and
#                           deterministic mutations of them (the ctest <name>_fuzz_replay)
#   <name>-fuzz             the libFuzzer target, only with QM_FUZZ_LIBFUZZER
option(QM_FUZZ_LIBFUZZER "Build the libFuzzer targets (compile everything with clang-16)" OFF)

if(QM_FUZZ_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_FUZZ_LIBFUZZER needs clang (clang++-16)")
  endif()
  # Coverage for every library the harnesses reach; the fuzzer's main only in the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 lacks C++23 concepts, so libstdc++ 12 hides <expected>; these flags let it compile.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
endif()

set(QM_FUZZ_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tools/fuzz-support CACHE INTERNAL "")

function(qm_fuzz_harness name)
  set(sources ${ARGN})
  set(harness qm_${name}_fuzz_harness)
  string(REPLACE "-" "_" test_name "${name}_fuzz_replay")
  add_library(${harness} STATIC ${sources})
  target_include_directories(${harness} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${QM_FUZZ_SUPPORT_DIR})
  target_link_libraries(${harness} PUBLIC qm_all PRIVATE qm_warnings)

  add_executable(${name}-fuzz-replay ${QM_FUZZ_SUPPORT_DIR}/replay-main.cpp)
  target_link_libraries(${name}-fuzz-replay PRIVATE ${harness} qm_warnings)

  if(QM_FUZZ_LIBFUZZER)
    add_executable(${name}-fuzz ${QM_FUZZ_SUPPORT_DIR}/libfuzzer-main.cpp)
    target_link_libraries(${name}-fuzz PRIVATE ${harness} qm_warnings)
    target_link_options(${name}-fuzz PRIVATE -fsanitize=fuzzer)
  endif()

  if(QM_BUILD_TESTS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set(args --mutations 1000)
    if(EXISTS ${corpus})
      list(APPEND args ${corpus})
    endif()
    add_test(NAME ${test_name} COMMAND ${name}-fuzz-replay ${args})
    set_tests_properties(${test_name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
