# Where oneTBB and the optimized BLAS come from (YX_DEPS):
#  - system: the machine's libraries (Debian: libtbb-dev, libopenblas-dev), found by CMake's
#    find_package; the package then needs them on every machine it runs on;
#  - pypi: the PyPI packages tbb-devel and scipy-openblas32, installed for the Python this build
#    uses (the wheel's build requirements bring them); their libraries are copied into the package
#    (yx/), so the built package needs nothing of the system's but the C and C++ runtimes;
#  - auto: each from the system where CMake finds it there, from PyPI otherwise.
set(YX_DEPS auto CACHE STRING "Where oneTBB and the BLAS come from: auto, system or pypi")
set_property(CACHE YX_DEPS PROPERTY STRINGS auto system pypi)
if(NOT YX_DEPS MATCHES "^(auto|system|pypi)$")
  message(FATAL_ERROR "YX_DEPS is '${YX_DEPS}'; the choices are auto, system and pypi")
endif()

# yx_pypi_file(VAR DISTRIBUTION FILE_NAME WHAT DEBIAN_PACKAGE)
# The absolute path of FILE_NAME among the files the Python distribution installed; an error that
# says what to install where there is none.
function(yx_pypi_file var distribution file_name what debian_package)
  find_package(Python 3.9 COMPONENTS Interpreter REQUIRED)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c [[
import sys, importlib.metadata as m
try:
    d = m.distribution(sys.argv[1])
except m.PackageNotFoundError:
    sys.exit(0)
print(next((str(d.locate_file(f).resolve()) for f in d.files or [] if f.name == sys.argv[2]), ""))
]] ${distribution} ${file_name}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT found)
    message(FATAL_ERROR "${what} was not found: pip install ${distribution} (or, for a system "
                        "build, apt-get install ${debian_package})")
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# Libraries from PyPI packages that the package carries next to its own (yx/), in the build tree
# as in the install: the host libraries' $ORIGIN run path finds them there.
set(YX_SHIPPED_LIBRARIES "")

# oneTBB: defines the imported target TBB::tbb.
function(yx_find_tbb)
  if(NOT YX_DEPS STREQUAL "pypi")
    if(YX_DEPS STREQUAL "system")
      find_package(TBB REQUIRED)
    else()
      find_package(TBB QUIET)
    endif()
    if(TBB_FOUND)
      message(STATUS "oneTBB: the system's (${TBB_DIR})")
      return()
    endif()
  endif()
  # tbb-devel holds the headers and the CMake package; the libraries are those of its
  # dependency tbb, installed under the same prefix.
  yx_pypi_file(config tbb-devel TBBConfig.cmake oneTBB libtbb-dev)
  get_filename_component(dir ${config} DIRECTORY)
  find_package(TBB REQUIRED CONFIG PATHS ${dir} NO_DEFAULT_PATH)
  message(STATUS "oneTBB: PyPI's tbb-devel ${TBB_VERSION} (${dir}), shipped in the package")
  # libtbb loads its allocator (libtbbmalloc) at run time from its own folder, so both travel.
  set(YX_SHIPPED_LIBRARIES ${YX_SHIPPED_LIBRARIES} $<TARGET_FILE:TBB::tbb>
      $<TARGET_FILE:TBB::tbbmalloc> PARENT_SCOPE)
endfunction()

# The optimized BLAS of the matrix products. Sets YX_BLAS_LIBRARY (the shared library to link)
# and either YX_BLAS_PREFIX (its routines' symbol prefix: linked directly) or YX_BLAS_SONAME (its
# routines have the standard names: opened by soname, host/src/blas.cpp says why).
function(yx_find_blas)
  if(NOT YX_DEPS STREQUAL "pypi")
    set(BLA_VENDOR OpenBLAS)
    find_package(BLAS QUIET)
    if(NOT BLAS_FOUND)
      unset(BLA_VENDOR)
      find_package(BLAS QUIET)
    endif()
    foreach(lib IN LISTS BLAS_LIBRARIES)
      if(lib MATCHES "\\.so")
        set(library ${lib})
        break()
      endif()
    endforeach()
    if(library)
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dynamic)
      if(dynamic MATCHES "SONAME +([^ \n]+)")
        set(soname ${CMAKE_MATCH_1})
      else()
        get_filename_component(soname ${library} NAME)
      endif()
      message(STATUS "BLAS: the system's ${library} (${soname})")
      set(YX_BLAS_LIBRARY ${library} PARENT_SCOPE)
      set(YX_BLAS_SONAME ${soname} PARENT_SCOPE)
      set(YX_BLAS_PREFIX "" PARENT_SCOPE)
      return()
    elseif(YX_DEPS STREQUAL "system")
      message(FATAL_ERROR "No shared BLAS library was found (Debian: apt-get install "
                          "libopenblas-dev)")
    endif()
  endif()
  yx_pypi_file(library scipy-openblas32 libscipy_openblas.so "A BLAS" libopenblas-dev)
  message(STATUS "BLAS: PyPI's scipy-openblas32 (${library}), shipped in the package")
  set(YX_BLAS_LIBRARY ${library} PARENT_SCOPE)
  # scipy-openblas32 names every routine with this prefix (its pkg-config file's
  # BLAS_SYMBOL_PREFIX), so it can sit beside another BLAS in one process.
  set(YX_BLAS_PREFIX scipy_ PARENT_SCOPE)
  set(YX_BLAS_SONAME "" PARENT_SCOPE)
  set(YX_SHIPPED_LIBRARIES ${YX_SHIPPED_LIBRARIES} ${library} PARENT_SCOPE)
endfunction()

# yx_ship_libraries(TARGET)
# Copies the shipped libraries into the package folder once TARGET is built, and installs them.
function(yx_ship_libraries target)
  foreach(lib IN LISTS YX_SHIPPED_LIBRARIES)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${lib} ${YX_PKG_DIR}/
                       VERBATIM)
    install(FILES ${lib} DESTINATION ${YX_INSTALL_DIR})
  endforeach()
endfunction()
