# velmora_module(NAME [DEPS targets...] [SOURCES extra...])
# One library per folder: every *.cpp directly in the calling folder.
function(velmora_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs OR M_SOURCES)
    set(_kind PUBLIC)
    add_library(velmora_${name} STATIC ${_srcs} ${M_SOURCES})
  else()
    set(_kind INTERFACE)  # headers only, so far
    add_library(velmora_${name} INTERFACE)
  endif()
  target_include_directories(velmora_${name} ${_kind} ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(velmora_${name} ${_kind} ${M_DEPS})
  target_compile_definitions(velmora_${name} ${_kind}
    VELMORA_APP_ID="${VELMORA_APP_ID}" VELMORA_PLATFORM_URL="${VELMORA_PLATFORM_URL}")
endfunction()

# velmora_test(NAME LABEL unit|integration|e2e DEPS targets... [SOURCES ...])
# One test executable per folder: every *.cpp directly in the calling folder, plus SOURCES.
function(velmora_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_fuzz(NAME [DEPS targets...] [SOURCES extra...])
# One libFuzzer program NAME: every *.cpp directly in the calling folder (LLVMFuzzerTestOneInput),
# plus SOURCES. Configured only with -DVELMORA_FUZZ=ON, which scripts/fuzz.sh sets together with
# fuzz/toolchain.cmake. Seed inputs, if any, live in a corpus/ folder beside the CMakeLists.txt.
function(velmora_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZ_CORPORA ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
endfunction()
