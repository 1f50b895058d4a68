# orv_add_subdirs(): adds every direct sub-folder that has a CMakeLists.txt, in name order,
# so a new subsystem or test folder plugs in without editing its parent.
function(orv_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orv_app_link(lib ...): a subsystem library that the app program links.
function(orv_app_link)
  set_property(GLOBAL APPEND PROPERTY ORV_APP_LIBS ${ARGN})
endfunction()
