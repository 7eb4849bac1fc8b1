# The link boundaries, checked once every target is known (the end of the
# top-level CMakeLists.txt), so that a link line crossing one fails the configure
# step instead of loading a heavy library into a process that never uses it:
# - OpenCV: none of TWK_NO_OPENCV_TARGETS reaches it, directly or through its
#   dependencies (the libraries of names and records, the session records
#   among them, and their Python modules).
# - LibTorch: only targets defined under one of TWK_TORCH_DIRS (models, hosts, the
#   hosts' own application modules, the hosts' base server, and the benchmarks,
#   which measure those) reach it. The card
#   layer twk_runtime counts as LibTorch, since LibTorch is what it will carry.
#   The farm task (app/farm/) starts the hosts but loads none of it.

set(TWK_NO_OPENCV_TARGETS
    twk_core py_twk_core twk_app twk_app_clip twk_app_matting twk_engine_procs twk_engine_host
    twk_paths py_twk_paths clip_layout py_clip_layout engine_link py_engine_link
    seg_session py_seg_session)
set(TWK_TORCH_DIRS models cli app/cli app/engine_host/server bench)

# A link item as a target name or a file path: generator expressions that only
# mark how an item is linked are unwrapped, directory markers dropped.
function(_twk_link_item item out)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  string(REGEX REPLACE "::@\\(.*\\)$" "" item "${item}")
  if(item MATCHES "^::@" OR item MATCHES "\\$<")
    set(item "")
  endif()
  set(${out} "${item}" PARENT_SCOPE)
endfunction()

# Everything `target` loads: for a library built here all it links (a shared
# library's private dependencies load with it), for an imported or interface
# target what it hands on. Memoised in a global property.
function(_twk_link_closure target out)
  get_property(known GLOBAL PROPERTY _TWK_CLOSURE_${target} SET)
  if(known)
    get_property(closure GLOBAL PROPERTY _TWK_CLOSURE_${target})
    set(${out} "${closure}" PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _TWK_CLOSURE_${target} "")  # cuts cycles
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(items ${target} LINK_LIBRARIES)
  endif()
  set(closure "")
  foreach(raw IN LISTS items)
    _twk_link_item("${raw}" item)
    if(item STREQUAL "" OR item STREQUAL "items-NOTFOUND")
      continue()
    endif()
    list(APPEND closure "${item}")
    if(TARGET "${item}")
      get_target_property(alias "${item}" ALIASED_TARGET)
      if(alias)
        set(item ${alias})
        list(APPEND closure "${item}")
      endif()
      _twk_link_closure("${item}" sub)
      list(APPEND closure ${sub})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY _TWK_CLOSURE_${target} "${closure}")
  set(${out} "${closure}" PARENT_SCOPE)
endfunction()

function(_twk_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _twk_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(_twk_is_opencv item out)
  set(${out} FALSE PARENT_SCOPE)
  if(item MATCHES "^opencv_" OR item MATCHES "libopencv_")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_twk_is_torch item out)
  set(${out} FALSE PARENT_SCOPE)
  if(item MATCHES "^(twk_runtime|torch|torch_cpu|torch_cuda|torch_library|c10|c10_cuda)$"
     OR item MATCHES "(^|/)lib(torch|torch_cpu|torch_cuda|c10|c10_cuda)\\.")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(_twk_may_link_torch target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  set(${out} FALSE PARENT_SCOPE)
  foreach(allowed IN LISTS TWK_TORCH_DIRS)
    if(rel STREQUAL allowed OR rel MATCHES "^${allowed}/")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(twk_check_link_boundaries)
  _twk_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(faults "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    _twk_link_closure(${target} closure)
    list(FIND TWK_NO_OPENCV_TARGETS ${target} no_opencv)
    _twk_may_link_torch(${target} torch_allowed)
    foreach(item IN LISTS closure)
      _twk_is_opencv("${item}" opencv)
      _twk_is_torch("${item}" torch)
      if(opencv AND no_opencv GREATER -1)
        list(APPEND faults "${target} links ${item} (OpenCV)")
      endif()
      if(torch AND NOT torch_allowed AND NOT target STREQUAL item)
        list(APPEND faults "${target} links ${item} (LibTorch)")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Link boundaries crossed:\n  ${text}\n"
            "OpenCV is linked only by the targets that decode, encode or process "
            "pictures; LibTorch only by models/, the hosts, the hosts' own "
            "application modules and the benchmarks (cmake/TwkLinkRules.cmake).")
  endif()
endfunction()
