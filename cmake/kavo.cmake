# Build helpers shared by every package.

set(KAVO_WARNINGS
  -Wall -Wextra -Wcast-qual -Wformat-security -Wmissing-declarations
  -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KAVO_WARNINGS -Wthread-safety)
endif()

# kavo_warnings(target): the project's warning set (errors with KAVO_WERROR).
function(kavo_warnings target)
  target_compile_options(${target} PRIVATE ${KAVO_WARNINGS})
  if(KAVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kavo_package(name DEPS ... [TEST_DEPS ...]): the static library kavo_<name>
# from every .cc of the calling directory except *_test.cc, *_win32.cc and
# *_main.cc, and the test binary <name>_test from every *_test.cc.
# On POSIX *_posix.cc files are part of the library; on Windows *_win32.cc.
# Tests likewise: *_posix_test.cc only on POSIX, *_win32_test.cc only on
# Windows, every other *_test.cc on both.
function(kavo_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  foreach(src ${all_sources})
    if(WIN32 AND src MATCHES "_posix_test\\.cc$")
    elseif(NOT WIN32 AND src MATCHES "_win32_test\\.cc$")
    elseif(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_main\\.cc$")
    elseif(WIN32 AND src MATCHES "_posix\\.cc$")
    elseif(NOT WIN32 AND src MATCHES "_win32\\.cc$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(kavo_${name} STATIC ${lib_sources})
    target_include_directories(kavo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kavo_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kavo_${name} INTERFACE)
    target_include_directories(kavo_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kavo_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(lib_sources)
    kavo_warnings(kavo_${name})
  endif()
  if(KAVO_BUILD_TESTS AND test_sources)
    kavo_test(${name}_test SOURCES ${test_sources} DEPS kavo_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# The program that runs cross-built test programs on the build machine:
# Wine for Windows.
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT KAVO_TEST_EMULATOR)
  find_program(KAVO_TEST_EMULATOR NAMES wine64 wine
    PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
endif()

# kavo_test(name SOURCES ... DEPS ...): a GoogleTest binary under build/tests,
# registered with CTest test by test. Tests know where the built programs are
# through KAVO_BINARY_DIR and KAVO_SOURCE_DIR.
function(kavo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kavo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KAVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KAVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # A Windows test program runs under Wine, and its tests are listed when
    # CTest runs, not while building, so a build needs no Wine.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KAVO_TEST_EMULATOR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# kavo_proto(name PROTO file): generated protobuf and gRPC code for one
# definition, as the library kavo_<name>. Generated code is not held to the
# project's warnings.
function(kavo_proto name)
  cmake_parse_arguments(ARG "" "PROTO" "" ${ARGN})
  get_filename_component(base ${ARG_PROTO} NAME_WE)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PROTO})
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  get_filename_component(rel ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(gen_dir ${CMAKE_BINARY_DIR}/gen/${rel})
  set(generated
    ${gen_dir}/${base}.pb.cc ${gen_dir}/${base}.pb.h
    ${gen_dir}/${base}.grpc.pb.cc ${gen_dir}/${base}.grpc.pb.h
    ${gen_dir}/${base}_mock.grpc.pb.h)
  get_target_property(grpc_cpp_plugin gRPC::grpc_cpp_plugin LOCATION)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND protobuf::protoc
      --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
      --cpp_out=${gen_dir}
      --grpc_out=generate_mock_code=true:${gen_dir}
      --plugin=protoc-gen-grpc=${grpc_cpp_plugin}
      ${src}
    DEPENDS ${src}
    COMMENT "Generating code for ${ARG_PROTO}")
  add_library(kavo_${name} STATIC ${gen_dir}/${base}.pb.cc ${gen_dir}/${base}.grpc.pb.cc)
  target_include_directories(kavo_${name} SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(kavo_${name} PUBLIC gRPC::grpc++ protobuf::libprotobuf)
endfunction()
