# How the tree's files are compiled together, applied once every target is
# known (the end of the top-level CMakeLists.txt), so that a folder's
# CMakeLists.txt says nothing about it and a file that starts or stops using
# tensors is picked up at the next configure.
#
# Unity batches: a library's, program's or test program's files are compiled
# TWK_UNITY_BATCH at a time as one unit, so the standard library, JSON, fmt,
# OpenCV and GoogleTest headers are parsed and their templates instantiated
# once per batch instead of once per file. Files that include LibTorch and
# files that do not are batched apart, so that only the former carry the
# precompiled header. File-local names must therefore be unique within a
# target (a helper two test files share goes into a header beside them);
# TWK_UNITY_BUILD=OFF compiles every file on its own. Benchmarks keep one unit
# per file: each is a program of its own.
#
# LibTorch's <ATen/ATen.h> as a precompiled header: parsing the header and
# writing its debug information costs each unit that includes it about 20 s;
# precompiled, it costs about half of that. Loading the precompiled header
# costs a unit that never includes it about as much, so only the batches of
# files that include <ATen/ATen.h> themselves get it.
#
# A precompiled header is only valid for the flags it was made with, so one is
# made per kind of target and shared by every target of that kind: libraries
# (shared and static, position-independent, full debug information), test
# programs and benchmarks (each with their own optimisation and debug levels).

option(TWK_UNITY_BUILD "Compile each target's files in batches" ON)
set(TWK_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

set(_TWK_TORCH_HEADER "<ATen/ATen.h>")

function(_twk_torch_sources target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(with "")
  set(without "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    file(STRINGS ${src} hits REGEX "^#include ${_TWK_TORCH_HEADER}")
    if(hits)
      list(APPEND with ${src})
    else()
      list(APPEND without ${src})
    endif()
  endforeach()
  set(${out}_WITH "${with}" PARENT_SCOPE)
  set(${out}_WITHOUT "${without}" PARENT_SCOPE)
endfunction()

function(_twk_target_kind target out)
  get_target_property(type ${target} TYPE)
  get_target_property(links ${target} LINK_LIBRARIES)
  if(type STREQUAL "EXECUTABLE" AND "twk_test_main" IN_LIST links)
    set(${out} test PARENT_SCOPE)
  elseif(type STREQUAL "EXECUTABLE" AND "benchmark::benchmark" IN_LIST links)
    set(${out} benchmark PARENT_SCOPE)
  elseif(type STREQUAL "EXECUTABLE")
    set(${out} program PARENT_SCOPE)
  else()
    set(${out} library PARENT_SCOPE)
  endif()
endfunction()

# The target that makes a kind's precompiled header: a stub that links only
# what every LibTorch target has (LibTorch, twk_core), so that its macro
# definitions are a subset of each user's, which the compiler requires. Built
# only as the users' dependency.
function(_twk_torch_pch_owner kind out)
  set(owner twk_torch_pch_${kind})
  if(NOT TARGET ${owner})
    set(stub ${CMAKE_BINARY_DIR}/twk_torch_pch_${kind}.cpp)
    if(kind STREQUAL "library")
      file(CONFIGURE OUTPUT ${stub} CONTENT "void twk_torch_pch_stub() {}\n")
      add_library(${owner} STATIC EXCLUDE_FROM_ALL ${stub})
    else()
      file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
      add_executable(${owner} EXCLUDE_FROM_ALL ${stub})
    endif()
    # LibTorch's imported targets are scoped to the folders that looked for it.
    find_package(Torch REQUIRED)
    target_link_libraries(${owner} PRIVATE torch twk_core)
    twk_warnings(${owner})
    if(kind STREQUAL "test")
      twk_test_flags(${owner})
    elseif(kind STREQUAL "benchmark")
      twk_benchmark_flags(${owner})
    endif()
    target_precompile_headers(${owner} PRIVATE ${_TWK_TORCH_HEADER})
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# Writes a target's files as batches of TWK_UNITY_BATCH, in the order the
# target lists them, each a file of our own that includes its sources by their
# path from the tree's root (an include folder of every target). A batch then
# reads the same in every clone, so the compiler cache serves it to a build in
# another folder (a unity file of CMake's own includes its sources by their
# absolute paths, which no other clone shares). The sources themselves are left
# out of the target's compilation; a plain batch goes without the precompiled
# header. A file with definitions of its own, or one the build generates, is
# compiled on its own.
function(_twk_write_batches target kind files)
  get_target_property(dir ${target} BINARY_DIR)
  set(batched "")
  foreach(src IN LISTS files)
    get_source_file_property(defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    string(FIND ${src} ${CMAKE_BINARY_DIR}/ in_build)
    if(defs OR NOT in_build EQUAL -1)
      continue()
    endif()
    list(APPEND batched ${src})
  endforeach()
  list(LENGTH batched count)
  set(index 0)
  set(content "")
  foreach(src IN LISTS batched)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND content "#include \"${path}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR rest "${index} % ${TWK_UNITY_BATCH}")
    if(rest EQUAL 0 OR index EQUAL count)
      math(EXPR group "(${index} - 1) / ${TWK_UNITY_BATCH}")
      set(batch ${dir}/${target}_batches/${kind}_${group}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      target_sources(${target} PRIVATE ${batch})
      if(kind STREQUAL "plain")
        set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
      set(content "")
    endif()
  endforeach()
  if(batched)
    set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()

function(twk_batch_sources)
  _twk_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    _twk_torch_sources(${target} src)
    _twk_target_kind(${target} kind)
    if(TWK_UNITY_BUILD AND kind MATCHES "^(library|program|test)$")
      _twk_write_batches(${target} torch "${src_WITH}")
      _twk_write_batches(${target} plain "${src_WITHOUT}")
    endif()
    if(NOT src_WITH)
      continue()
    endif()
    _twk_torch_pch_owner(${kind} owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    if(src_WITHOUT)
      set_source_files_properties(${src_WITHOUT} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
