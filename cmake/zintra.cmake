# Helpers shared by every module directory.
#
# zintra_library(NAME <target> SRCS ... DEPS ...)
#   One library target per module, compiled with the project's warnings.
# zintra_test(NAME <target> SRCS ... DEPS ... [LABEL unit|e2e] [SERIAL])
#   A GoogleTest binary registered with CTest.

# Warnings fail the build only where the compiler is known (developer presets, CI): a newer
# compiler's new warnings must not break a plain build from source.
option(ZINTRA_WERROR "Treat compiler warnings as errors" OFF)
set(ZINTRA_WARNINGS -Wall -Wextra -Wpedantic)
if(ZINTRA_WERROR)
  list(APPEND ZINTRA_WARNINGS -Werror)
endif()

function(zintra_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${ZINTRA_WARNINGS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

function(zintra_test)
  if(NOT ZINTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "NAME;LABEL" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  # SERIAL: the tests measure how fast other clients are answered under attack, so they run
  # alone rather than beside the rest of a parallel ctest run.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${ZINTRA_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS ${ARG_LABEL} RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()

if(ZINTRA_THREAD_SAFETY)
  list(APPEND ZINTRA_WARNINGS -Wthread-safety)
endif()

# zintra_proto_library(NAME <target> PROTOS a.proto ... [DEPS ...])
#   Generates message and gRPC code (sync and callback) into the build tree at build time.
#   Generated headers are included as "pb/<dir>/<file>.pb.h" / ".grpc.pb.h".
#   Imports are resolved from the source root, so one proto imports another as
#   "pb/<dir>/<file>.proto".
find_program(ZINTRA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(ZINTRA_PROTOC protoc REQUIRED)
function(zintra_proto_library)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;DEPS" ${ARGN})
  set(out_root ${PROJECT_BINARY_DIR}/gen)
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(base ${proto} NAME_WE)
    set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    set(gen ${out_root}/${rel_dir}/${base})
    list(APPEND srcs ${gen}.pb.cc ${gen}.grpc.pb.cc)
    add_custom_command(
      OUTPUT ${gen}.pb.cc ${gen}.pb.h ${gen}.grpc.pb.cc ${gen}.grpc.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND ${ZINTRA_PROTOC}
        --proto_path=${PROJECT_SOURCE_DIR}
        --cpp_out=${out_root}
        --grpc_out=${out_root}
        --plugin=protoc-gen-grpc=${ZINTRA_GRPC_CPP_PLUGIN}
        ${abs}
      DEPENDS ${abs} ${ZINTRA_PROTOC} ${ZINTRA_GRPC_CPP_PLUGIN}
      COMMENT "protoc ${rel_dir}/${proto}"
      VERBATIM)
  endforeach()
  add_library(${ARG_NAME} ${srcs})
  target_include_directories(${ARG_NAME} SYSTEM PUBLIC ${out_root})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
endfunction()
