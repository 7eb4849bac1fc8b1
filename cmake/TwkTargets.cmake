# One helper per kind of target, so that a module's CMakeLists.txt stays a few lines.

function(twk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                         -Woverloaded-virtual -Wno-missing-field-initializers)
  if(TWK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Test programs and benchmarks keep line tables only (-g1): a backtrace still
# names file and line, and their compiles and links take a good deal less
# than with full debug information. Tests also compile at -O1: their own code
# is fixtures and checks, while the code they test keeps its libraries' -O2.
# Benchmarks keep -O2, since some time loops of their own.
function(twk_test_flags target)
  target_compile_options(${target} PRIVATE -O1 -g1)
endfunction()

function(twk_benchmark_flags target)
  target_compile_options(${target} PRIVATE -g1)
endfunction()

# twk_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A shared library whose public header sits in its own folder; includes are
# written from the repository root ("core/json.hpp"). It links with -z defs,
# so a call into a library it does not list fails its own link instead of
# resolving through whatever the program that loads it happens to carry.
function(twk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -Wl,-z,defs)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  twk_warnings(${name})
endfunction()

# twk_static_library(name SOURCES ... [DEPS ...])
# A static library of a program's or a test helper's parts, so that tests
# reach them directly; includes from the repository root, its DEPS handed on
# to what links it.
function(twk_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  twk_warnings(${name})
endfunction()

# twk_program(name SOURCES ... [DEPS ...])
function(twk_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  twk_warnings(${name})
endfunction()

# twk_test(name SOURCES ... [DEPS ...] [OWN_PROCESS case...])
# A GoogleTest program, one per library or host target, since each test
# program is a link of its own. A call that names an existing one adds its
# sources, dependencies and cases. CTest runs the program's cases together
# once and names each case as a test of its own (cmake/TwkTestCases.cmake);
# the OWN_PROCESS cases each run in a process of their own.
function(twk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;OWN_PROCESS" ${ARGN})
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_property(TARGET ${name} APPEND PROPERTY TWK_OWN_PROCESS ${ARG_OWN_PROCESS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} twk_test_main GTest::gtest GTest::gmock)
  set_property(TARGET ${name} PROPERTY TWK_OWN_PROCESS ${ARG_OWN_PROCESS})
  twk_warnings(${name})
  twk_test_flags(${name})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_PROGRAM=${name} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}>
            -DCTEST_FILE=${ctest_file} -DRESULTS=${CMAKE_BINARY_DIR}/test_results/${name}
            -DCHECKER=$<TARGET_FILE:twk_test_case> -DBUILD_DIR=${CMAKE_BINARY_DIR}
            "-DOWN_PROCESS=$<JOIN:$<TARGET_PROPERTY:${name},TWK_OWN_PROCESS>,:>"
            -P ${PROJECT_SOURCE_DIR}/cmake/TwkTestCases.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  add_dependencies(${name} twk_test_case)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
       "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# twk_python_module(name SOURCES ... [DEPS ...] DOCS header...)  (headers from the repository root)
# The extension module `import <name>`, built into build/python/ and by the
# umbrella target python_modules, which builds every module. The comments
# of the DOCS headers become its docstrings: its sources include
# "<name>_docs.hpp" and take each binding's docstring from header_docs().
function(twk_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DOCS" ${ARGN})
  set(target py_${name})
  set(docs_dir ${CMAKE_CURRENT_BINARY_DIR}/docs)
  set(docs ${docs_dir}/${name}_docs.hpp)
  list(TRANSFORM ARG_DOCS PREPEND ${PROJECT_SOURCE_DIR}/)
  add_custom_command(
    OUTPUT ${docs}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/header_docs.py ${docs} ${ARG_DOCS}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/header_docs.py ${ARG_DOCS}
    COMMENT "Docstrings of ${name} from its headers' comments")
  pybind11_add_module(${target} MODULE ${ARG_SOURCES} ${docs})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${TWK_PYTHON_DIR})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${docs_dir})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} twk_core)
  twk_warnings(${target})
  add_dependencies(python_modules ${target})
endfunction()

# twk_python_test(name SCRIPT file.py [PROGRAMS program...])
# Runs a Python script against the built extension modules. The script and the
# hosts it starts keep their cache, logs and temporary files in the build's
# test_home/<name>, never the user's, unless the script names its own. The PROGRAMS it starts hang on the test,
# not on a module (building a module builds no host): the target <name>_programs
# builds them, and the script finds each in its environment as <PROGRAM>, the
# program's name in capitals (MATTE_HOST).
function(twk_python_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "PROGRAMS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  set(home ${CMAKE_BINARY_DIR}/test_home/${name})
  file(MAKE_DIRECTORY ${home}/tmp)
  set(env PYTHONPATH=${TWK_PYTHON_DIR} TWK_BUILD_DIR=${CMAKE_BINARY_DIR} TARNWICK_CACHE_DIR=${home}/cache
          TARNWICK_LOGS_DIR=${home}/logs TMPDIR=${home}/tmp)
  if(ARG_PROGRAMS)
    add_custom_target(${name}_programs)
    add_dependencies(${name}_programs ${ARG_PROGRAMS})
    foreach(program IN LISTS ARG_PROGRAMS)
      string(TOUPPER ${program} variable)
      list(APPEND env "${variable}=$<TARGET_FILE:${program}>")
    endforeach()
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# twk_benchmark(name SOURCES ... [DEPS ...])
# Built with the tree, run only by scripts/bench.
function(twk_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} twk_build_paths benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  twk_warnings(${name})
  twk_benchmark_flags(${name})
endfunction()
