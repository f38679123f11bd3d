# deb_multiarch.cmake: run by cpack once it has made the Debian packages
# (CPACK_POST_BUILD_SCRIPTS, from install.cmake): writes each package's
# Multi-Arch field, which this CMake's DEB generator does not. The values
# come from CPACK_KVX_MULTIARCH ("package=value" items); a package not named
# there is left as it was made. Each package is unpacked with dpkg-deb, its
# control file given the field, and packed again: its files, their owners
# and its md5sums stay as cpack made them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  string(REGEX REPLACE "_.*$" "" package "${name}")
  set(value "")
  foreach(entry IN LISTS CPACK_KVX_MULTIARCH)
    if(entry MATCHES "^${package}=(.+)$")
      set(value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(value STREQUAL "")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: ${value}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${tree}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not pack ${deb} again")
  endif()
endforeach()
