# The fuzz build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, every
# library instrumented for coverage.
#
# libstdc++ 12 only offers <expected> when __cpp_concepts >= 202002L. Clang 16 implements what
# that guard stands for (conditionally trivial special members) but still reports 201907L, so
# the value is raised here; g++ builds are unaffected.
find_program(VELMORA_FUZZ_CXX NAMES clang++-16 clang++-17 clang++-18 REQUIRED)
find_program(VELMORA_FUZZ_CC NAMES clang-16 clang-17 clang-18 REQUIRED)
set(CMAKE_CXX_COMPILER ${VELMORA_FUZZ_CXX})
set(CMAKE_C_COMPILER ${VELMORA_FUZZ_CC})
set(_instrument "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "${_instrument} -U__cpp_concepts -D__cpp_concepts=202002L")
set(CMAKE_C_FLAGS_INIT "${_instrument}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
