# install.cmake: what `cmake --install` lays out and how CPack packs it.
#
# Three components, each with its own documents (the README or its guide,
# the copyright file and the changelog, under share/doc/<package>/):
#   plugin  lib/<triplet>/kvx/plugins/wmarender.so and log.so,
#           lib/<triplet>/kvx/codecs/wma9.so: under the architecture's
#           library directory, so that the 32-bit and the 64-bit plug-in
#           install side by side (Multi-Arch: same)
#   player  bin/kvx-play, its sound-server module lib/kvx/kvx-play/sound-server.so,
#           its man page, its built-in sample share/kvx/sample.wma
#           (Multi-Arch: foreign: one player serves either plug-in's host)
#   gst     the GStreamer element, lib/<triplet>/gstreamer-1.0/libgstkvx.so
#           (the architecture's GStreamer plugin directory under the prefix);
#           only where the element is built
# The installed element finds lib/<triplet>/kvx/plugins and .../codecs from
# its own library, as kvx-play does from its executable (with lib/kvx/kvx-play
# for its module), so the tree works under any prefix and inside a DESTDIR.
#
# `cpack` in a build tree makes one Debian package per component, for the
# architecture of that tree (i386 in build/i386, amd64 otherwise), with the
# version from project() in the top CMakeLists.txt and run-time dependencies
# computed by dpkg-shlibdeps. Included at the end of the top CMakeLists.txt,
# once every target has been defined.

if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "the compiler names no library architecture (x86_64-linux-gnu, "
                      "i386-linux-gnu): the plug-in's install directory needs it")
endif()
set(KVX_INSTALL_ARCH_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/kvx)
set(KVX_INSTALL_PLUGIN_DIR ${KVX_INSTALL_ARCH_DIR}/plugins)
set(KVX_INSTALL_CODEC_DIR ${KVX_INSTALL_ARCH_DIR}/codecs)
set(KVX_PLUGIN_PACKAGE kvx-wmarender)
set(KVX_PLAYER_PACKAGE kvx-play)
set(KVX_GST_PACKAGE gstreamer1.0-kvx)
set(KVX_INSTALL_GST_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/gstreamer-1.0)

# Targets are installed by name, and only those that exist: a library still
# being written is simply not installed yet. KVX_INSTALLED_TARGETS lists the
# ones that are, for the tests; kvx_installed_targets builds them and nothing
# else (no tests), for make install and make package.
set(KVX_INSTALLED_TARGETS)
add_custom_target(kvx_installed_targets)
function(kvx_install_target target kind destination component)
  if(TARGET ${target})
    install(TARGETS ${target} ${kind} DESTINATION ${destination} COMPONENT ${component})
    add_dependencies(kvx_installed_targets ${target})
    set(KVX_INSTALLED_TARGETS ${KVX_INSTALLED_TARGETS} ${target} PARENT_SCOPE)
  endif()
endfunction()
kvx_install_target(wmarender LIBRARY ${KVX_INSTALL_PLUGIN_DIR} plugin)
kvx_install_target(kvx_log_library LIBRARY ${KVX_INSTALL_PLUGIN_DIR} plugin)
kvx_install_target(wma9 LIBRARY ${KVX_INSTALL_CODEC_DIR} plugin)
kvx_install_target(kvx-play RUNTIME bin player)
kvx_install_target(kvx_play_sound_server LIBRARY lib/kvx/kvx-play player)
kvx_install_target(gstkvx LIBRARY ${KVX_INSTALL_GST_DIR} gst)

# The built-in sample kvx-play renders when given no input: made in the
# build tree's share/kvx/ (tools/kvx-play), where the player looks for it
# beside its bin/. Built with everything else, since an install needs it.
if(TARGET kvx_sample)
  add_custom_target(kvx_install_data ALL)
  add_dependencies(kvx_install_data kvx_sample)
  add_dependencies(kvx_installed_targets kvx_sample)
  install(FILES ${CMAKE_BINARY_DIR}/share/kvx/sample.wma DESTINATION share/kvx COMPONENT player)
  list(APPEND KVX_INSTALLED_TARGETS kvx_sample)
endif()

install(FILES README.md docs/host-integration.md docs/decoder-library.md
        DESTINATION share/doc/${KVX_PLUGIN_PACKAGE} COMPONENT plugin)
install(FILES README.md DESTINATION share/doc/${KVX_PLAYER_PACKAGE} COMPONENT player)
if(TARGET gstkvx)
  install(FILES docs/gstreamer.md DESTINATION share/doc/${KVX_GST_PACKAGE} COMPONENT gst)
endif()

# Every package's copyright file and changelog (compressed as Debian ships
# it, with no time stamp, so that the i386 and amd64 copies are the same
# bytes, as Multi-Arch: same asks of a shared path).
set(KVX_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(
  OUTPUT ${KVX_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/debian/changelog > ${KVX_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(kvx_changelog ALL DEPENDS ${KVX_CHANGELOG})
add_dependencies(kvx_installed_targets kvx_changelog)
set(KVX_PACKAGES_DOCS ${KVX_PLUGIN_PACKAGE}:plugin ${KVX_PLAYER_PACKAGE}:player)
if(TARGET gstkvx)
  list(APPEND KVX_PACKAGES_DOCS ${KVX_GST_PACKAGE}:gst)
endif()
foreach(entry ${KVX_PACKAGES_DOCS})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 package)
  list(GET entry 1 component)
  install(FILES debian/copyright ${KVX_CHANGELOG}
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

# The man page: docs/kvx-play.md, with the project's version filled in,
# turned into troff by go-md2man and compressed as Debian ships man pages.
find_program(KVX_GO_MD2MAN go-md2man)
if(NOT KVX_GO_MD2MAN)
  message(FATAL_ERROR "go-md2man is missing (it makes kvx-play's man page): run tools/install-deps.sh")
endif()
set(KVX_MAN_DIR ${CMAKE_BINARY_DIR}/man)
configure_file(${CMAKE_SOURCE_DIR}/docs/kvx-play.md ${KVX_MAN_DIR}/kvx-play.md @ONLY)
add_custom_command(
  OUTPUT ${KVX_MAN_DIR}/kvx-play.1.gz
  COMMAND ${KVX_GO_MD2MAN} -in ${KVX_MAN_DIR}/kvx-play.md -out ${KVX_MAN_DIR}/kvx-play.1
  COMMAND gzip -9nf ${KVX_MAN_DIR}/kvx-play.1
  DEPENDS ${KVX_MAN_DIR}/kvx-play.md
  COMMENT "Generating the kvx-play(1) man page"
  VERBATIM)
add_custom_target(kvx_man_page ALL DEPENDS ${KVX_MAN_DIR}/kvx-play.1.gz)
add_dependencies(kvx_installed_targets kvx_man_page)
install(FILES ${KVX_MAN_DIR}/kvx-play.1.gz DESTINATION share/man/man1 COMPONENT player)

# Debian packages.
if(KVX_CONFIG STREQUAL "i386")
  set(KVX_DEB_ARCH i386)
  set(KVX_EXPECTED_POINTER_SIZE 4)
else()
  set(KVX_DEB_ARCH amd64)
  set(KVX_EXPECTED_POINTER_SIZE 8)
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL KVX_EXPECTED_POINTER_SIZE)
  message(FATAL_ERROR "KVX_CONFIG=${KVX_CONFIG} packages for ${KVX_DEB_ARCH}, but this tree "
                      "builds ${CMAKE_SIZEOF_VOID_P}-byte pointers: is the toolchain file right?")
endif()

# cpack installs what the tree has built and builds nothing itself: the
# package test runs it beside the other tests, which must not see their
# libraries relinked under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kvx developers <kvx-dev@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL plugin player)
if(TARGET gstkvx)
  list(APPEND CPACK_COMPONENTS_ALL gst)
endif()

# Each package's description: the summary line, then the long text.
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION [[Audio renderer plug-in for .wma/.asf streams, with decoder and log libraries
wmarender.so is loaded by a media-player host at run time; it decodes the
stream's packets through wma9.so (on libavcodec) and writes 16-bit PCM with
time stamps to the host's audio stream. log.so is the reference log library.]])
set(CPACK_DEBIAN_PLAYER_DESCRIPTION [[Player of .wma/.asf files through the renderer plug-in
kvx-play loads the renderer plug-in as a media player does and plays files,
one after another, through the sound server (PulseAudio or PipeWire's pulse
server), with keys to pause, seek and skip; or it renders them through a
simulated audio device to WAV files.]])
set(CPACK_DEBIAN_GST_DESCRIPTION [[GStreamer decoder element kvxwmadec on the renderer plug-in
kvxwmadec hosts wmarender.so inside any GStreamer application: it decodes
audio/x-wma (version 2) from a demuxer to 16-bit PCM. Its rank is secondary;
GST_PLUGIN_FEATURE_RANK=kvxwmadec:PRIMARY+1 makes players choose it.]])
# The player and the element are no use without the plug-in: CPack turns
# this into a Depends on the plug-in package of the same version.
set(CPACK_COMPONENT_PLAYER_DEPENDS plugin)
set(CPACK_COMPONENT_GST_DEPENDS plugin)

# The plug-in's files lie under the architecture's library directory and
# its documents are the same bytes on every architecture: its i386 and amd64
# packages install side by side. The player and the element are used, not
# linked against: any architecture's serves.
# This CMake's DEB generator writes no Multi-Arch field: a script run after
# it does.
set(CPACK_KVX_MULTIARCH ${KVX_PLUGIN_PACKAGE}=same ${KVX_PLAYER_PACKAGE}=foreign
                        ${KVX_GST_PACKAGE}=same)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_multiarch.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KVX_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${KVX_PLUGIN_PACKAGE})
set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME ${KVX_PLAYER_PACKAGE})
set(CPACK_DEBIAN_GST_PACKAGE_NAME ${KVX_GST_PACKAGE})
include(CPack)

# An install into a temporary DESTDIR, and the installed kvx-play run from
# there.
string(JOIN "," KVX_INSTALLED_TARGET_LIST ${KVX_INSTALLED_TARGETS})
add_test(NAME install
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh
                 ${CMAKE_BINARY_DIR} ${KVX_INSTALLED_TARGET_LIST} ${CMAKE_BINARY_DIR}/fixtures
                 ${PROJECT_VERSION} ${KVX_CONFIG} ${CMAKE_LIBRARY_ARCHITECTURE})
# The packages of this tree built, checked, installed with dpkg, used and
# removed; root and dpkg only, never for the sanitized build (77: skipped).
add_test(NAME package
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/package_test.sh
                 ${CMAKE_BINARY_DIR} ${KVX_INSTALLED_TARGET_LIST} ${KVX_CONFIG} ${KVX_DEB_ARCH}
                 ${PROJECT_VERSION} ${CMAKE_LIBRARY_ARCHITECTURE})
set_tests_properties(package PROPERTIES SKIP_RETURN_CODE 77)
