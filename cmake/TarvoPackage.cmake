# What consumers of libtarvo use, in the tree and installed:
#  - tarvo::tarvo, the shared library, for a project that adds this tree with
#    add_subdirectory (includes <libtarvo/async_stats.h>, as an installed
#    consumer does) or finds the installed package;
#  - the platform kit: tarvo::keytree (the key tree, platform/patricia.h),
#    tarvo::evlib (the event loop, <libtarvo/evlib/evloop.h>) and
#    tarvo::evlib_c (the platform's C timer calls, platform/evlib.h), static
#    libraries a Linux host links so that it writes only its own services;
#  - the install rules: the library with its soname links, the public and
#    platform headers, the kit, the pkg-config modules libtarvo and
#    libtarvo-kit, and the CMake package libtarvo (find_package(libtarvo),
#    with tarvo kept as a second name of the same package).

# A consumer in the same build includes <libtarvo/...> too.
target_include_directories(tarvo INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib>)
add_library(tarvo::tarvo ALIAS tarvo)

# The kit's archives get names of their own in the installed libdir.
set_target_properties(keytree PROPERTIES OUTPUT_NAME tarvo-keytree EXPORT_NAME keytree)
set_target_properties(evlib PROPERTIES OUTPUT_NAME tarvo-evlib EXPORT_NAME evlib)
set_target_properties(evlib_c PROPERTIES OUTPUT_NAME tarvo-evlib_c EXPORT_NAME evlib_c)
# Their include directories are the tree's for the build and the installed
# headers' for an installed consumer.
set(tarvo_platform_includedir ${CMAKE_INSTALL_INCLUDEDIR}/libtarvo/platform)
function(tarvo_kit_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    set(dirs "")
  endif()
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  foreach(dir IN LISTS ARGN)
    list(APPEND wrapped "$<INSTALL_INTERFACE:${dir}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
# Installed, a consumer names every header from the include folder itself
# (<libtarvo/platform/patricia.h>, <libtarvo/evlib/evloop.h>), as the
# pkg-config modules do: no bare header directory comes onto its path. In the
# build tree, kit-include/ gives <libtarvo/evlib/evloop.h> the same name.
set(tarvo_kit_build_includedir ${PROJECT_BINARY_DIR}/kit-include)
file(CONFIGURE OUTPUT ${tarvo_kit_build_includedir}/libtarvo/evlib/evloop.h
  CONTENT "/* The build tree's <libtarvo/evlib/evloop.h>. */\n#include \"${PROJECT_SOURCE_DIR}/lib/evlib/evloop.h\"\n")
tarvo_kit_includes(keytree ${CMAKE_INSTALL_INCLUDEDIR})
tarvo_kit_includes(evlib ${CMAKE_INSTALL_INCLUDEDIR})
target_include_directories(evlib INTERFACE $<BUILD_INTERFACE:${tarvo_kit_build_includedir}>)
foreach(kit keytree evlib evlib_c)
  add_library(tarvo::${kit} ALIAS ${kit})
endforeach()
# The library refers to the key tree's unordered visit weakly, and a weak
# reference pulls no member out of an archive: a program linking the kit
# asks for it by name, or its sweep would walk in key order.
target_link_options(keytree INTERFACE "LINKER:--undefined=patricia_visit_unordered")

set(tarvo_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/libtarvo)
install(TARGETS tarvo EXPORT libtarvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS keytree evlib evlib_c EXPORT libtarvoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/libtarvo/async_stats.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libtarvo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/libtarvo/platform/ DESTINATION ${tarvo_platform_includedir}
  FILES_MATCHING PATTERN "*.h")
# evloop.h includes the platform's timer declarations as "evlib.h", found
# beside it: there they are a one-line header that includes
# <libtarvo/platform/evlib.h>.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kit-install/evlib.h
  CONTENT "/* The platform's timer calls, for evloop.h beside this header, which\n * includes them as \"evlib.h\"; they are <libtarvo/platform/evlib.h>. */\n#include \"../platform/evlib.h\"\n")
install(FILES ${PROJECT_SOURCE_DIR}/lib/evlib/evloop.h ${PROJECT_BINARY_DIR}/kit-install/evlib.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libtarvo/evlib)
# The example daemon's sources, which the manual page names, to build from a
# copy against the installed kit.
install(FILES ${PROJECT_SOURCE_DIR}/examples/minimal_daemon.cc ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(EXPORT libtarvoTargets NAMESPACE tarvo:: DESTINATION ${tarvo_cmakedir})

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libtarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/libtarvoConfig.cmake
  INSTALL_DESTINATION ${tarvo_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/libtarvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/libtarvoConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/libtarvoConfigVersion.cmake
  DESTINATION ${tarvo_cmakedir})
# find_package(tarvo), the package's name before 1.1, finds the same one.
file(WRITE ${PROJECT_BINARY_DIR}/cmake/tarvoConfig.cmake
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/../libtarvo/libtarvoConfig.cmake\")\n")
install(FILES ${PROJECT_BINARY_DIR}/cmake/tarvoConfig.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)
install(FILES ${PROJECT_BINARY_DIR}/cmake/libtarvoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo RENAME tarvoConfigVersion.cmake)

# The pkg-config files name the prefix the tree is installed under (the
# --prefix of cmake --install, or the configured one): they are written at
# install time from a template, so that pkg-config prints plain paths
# (-I/usr/include, not .../pkgconfig/../../../include). pkgconfig/ of the
# build tree holds them for the configured prefix.
foreach(pc IN ITEMS "libtarvo|lib/libtarvo" "libtarvo-kit|cmake")
  string(REPLACE "|" ";" pc "${pc}")
  list(GET pc 0 name)
  list(GET pc 1 dir)
  set(TARVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/${dir}/${name}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  set(TARVO_PC_PREFIX "@TARVO_PC_INSTALL_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/${dir}/${name}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/template/${name}.pc.in
    @ONLY)
  install(CODE "
    set(TARVO_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/template/${name}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${name}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
      FILES \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${name}.pc\")")
endforeach()
