# yx_package_rpath(TARGET entry...)
# The run-time search path of a library of the package: $ORIGIN-based or absolute entries only.
# The build tree's python/yx is laid out like the installed package, so the build links with the
# install path as well: CMake's own build path would add the build folders and, to leave room for
# the install path, pad it with an empty entry, which the loader reads as the current folder.
function(yx_package_rpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${ARGN}")
endfunction()

# Modules are installed into the package unless YX_INSTALL_MODULES is OFF in the calling folder
# (the test modules).
set(YX_INSTALL_MODULES ON)

# yx_add_module(NAME SOURCES src... [LIBS lib...])
# A host extension module: a shared library NAME.so in the module folder that exports only
# yxeFunction, linked against the host libraries.
function(yx_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${YX_MODULE_DIR})
  yx_package_rpath(${name} "$ORIGIN/..")
  target_link_libraries(${name} PRIVATE yx yxe qrfl ${ARG_LIBS})
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.map" "-Wl,--no-undefined")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/module.map)
  if(YX_INSTALL_MODULES)
    install(TARGETS ${name} LIBRARY DESTINATION ${YX_INSTALL_DIR}/modules)
  endif()
endfunction()
