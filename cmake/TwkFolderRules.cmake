# The folder rule of the application's modules, checked once every target is
# known (the end of the top-level CMakeLists.txt), so that a reader can tell a
# file's target from its folder: a file in app/<x>/ is in that folder's target.
#
# TWK_APP_FOLDERS pairs each target folder with its library. A file under app/
# belongs to the deepest of these folders above it, so a plain package folder
# (app/matte_review/) is twk_app's and app/image/matte_review/ twk_app_image's.
# A file is compiled only by targets that its folder's CMakeLists.txt defines,
# and given there by its path below the folder (no "../", no absolute path, as
# target_sources from another folder gives it):
# - <name>_test.cpp by the folder's test program (an executable),
# - python.cpp by the folder's Python module (a module library),
# - any other file by the folder's library, or by a module library that is the
#   compiled form of one of its modules (twk_names_module, app/names.cpp).

set(TWK_APP_FOLDERS
    app=twk_app
    app/clip=twk_app_clip
    app/image=twk_app_image
    app/matting=twk_app_matting
    app/cleanup=twk_app_cleanup
    app/engine_host=twk_engine_procs
    app/engine_host/server=twk_engine_host
    app/cli=twk_app_cli
    app/cli/matting=twk_app_cli_matting
    app/farm=twk_farm_task
    app/service=twk_app_service)

# The target folder a file under app/ belongs to (`rel`: its path from the
# tree's root) and that folder's library.
function(_twk_app_folder_of rel out_folder out_library)
  set(best "")
  set(best_library "")
  foreach(pair IN LISTS TWK_APP_FOLDERS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 folder)
    list(GET pair 1 library)
    string(LENGTH "${folder}" length)
    string(LENGTH "${best}" best_length)
    if(rel MATCHES "^${folder}/" AND length GREATER best_length)
      set(best ${folder})
      set(best_library ${library})
    endif()
  endforeach()
  set(${out_folder} "${best}" PARENT_SCOPE)
  set(${out_library} "${best_library}" PARENT_SCOPE)
endfunction()

# What is wrong with `target` compiling the app/ file `rel` (its source list
# entry `entry`); empty when nothing is.
function(_twk_app_file_fault target entry rel out)
  set(${out} "" PARENT_SCOPE)
  _twk_app_folder_of("${rel}" folder library)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH target_folder ${PROJECT_SOURCE_DIR} ${dir})
  get_target_property(type ${target} TYPE)
  get_filename_component(name "${rel}" NAME)
  if(NOT target_folder STREQUAL folder)
    set(${out} "${target} (${target_folder}/) compiles ${rel}, a file of ${folder}/" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${entry}" OR entry MATCHES "(^|/)\\.\\./")
    set(${out} "${target} is given ${rel} as ${entry}, not by its path below ${folder}/" PARENT_SCOPE)
  elseif(name MATCHES "_test\\.cpp$")
    if(NOT type STREQUAL "EXECUTABLE")
      set(${out} "${target} compiles the test file ${rel}" PARENT_SCOPE)
    endif()
  elseif(name STREQUAL "python.cpp")
    if(NOT type STREQUAL "MODULE_LIBRARY")
      set(${out} "${target} compiles the Python module's ${rel}" PARENT_SCOPE)
    endif()
  elseif(NOT target STREQUAL library AND NOT type STREQUAL "MODULE_LIBRARY")
    set(${out} "${target} compiles ${rel}, a module of ${library}" PARENT_SCOPE)
  endif()
endfunction()

function(twk_check_app_folders)
  _twk_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(faults "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(entry IN LISTS sources)
      if(entry MATCHES "\\$<" OR NOT entry MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH entry BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      if(NOT rel MATCHES "^app/")
        continue()
      endif()
      _twk_app_file_fault(${target} "${entry}" "${rel}" fault)
      if(fault)
        list(APPEND faults "${fault}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Application files outside their folder's target:\n  ${text}\n"
            "A file in app/<x>/ is in that folder's target, given by its path below the "
            "folder in the folder's CMakeLists.txt (cmake/TwkFolderRules.cmake).")
  endif()
endfunction()
