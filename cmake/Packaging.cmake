# The Debian packages, made by CPack from one configure (packaging/build_packages.sh):
#   torvik-lan_<version>_amd64.deb     component client: the client, its adapter helper (when
#                                      that target exists), the menu entry with the torvik://
#                                      handler, the icons and the manual page
#   torvik-server_<version>_amd64.deb  component server: the service and the relay, a
#                                      hardened systemd unit with its own system user, the
#                                      defaults under /etc and the manual pages
# Both carry the copyright file and the Debian changelog. The sources are in packaging/.
#
# Only a build configured with TORVIK_PACKAGES=ON has install rules and CPack: a release
# build (no sanitizers, no test hooks) with the install prefix /usr.

option(TORVIK_PACKAGES "Install rules and CPack for the Debian packages" OFF)
if(NOT TORVIK_PACKAGES)
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "TORVIK_PACKAGES: the Debian packages are made on Linux only")
endif()
if(TORVIK_TEST_HOOKS OR TORVIK_SANITIZE OR TORVIK_TSAN)
  message(FATAL_ERROR "TORVIK_PACKAGES: packages are made from a release build without test "
                      "hooks and sanitizers (-DTORVIK_TEST_HOOKS=OFF; see "
                      "packaging/build_packages.sh)")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "TORVIK_PACKAGES: configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(debian_revision 1)
set(debian_version ${PROJECT_VERSION}-${debian_revision})

# The changelog's newest entry must be this version: a version bump without its changelog
# entry stops here rather than making packages that say otherwise.
file(STRINGS ${packaging}/deb/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^torvik \\(${debian_version}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the newest entry is \"${changelog_head}\"; "
                      "add one for ${debian_version}")
endif()

# Compressed documentation, made at configure time (gzip -9n: the same bytes every time).
set(docs ${CMAKE_BINARY_DIR}/packaging-docs)
file(MAKE_DIRECTORY ${docs})
function(torvik_gzip source output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${output} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
endfunction()
torvik_gzip(${packaging}/deb/changelog ${docs}/changelog.Debian.gz)
foreach(page torvik torvik-server torvik-relay)
  torvik_gzip(${packaging}/man/${page}.1 ${docs}/${page}.1.gz)
endforeach()

# A program of a package, stripped as Debian strips them (no symbols, no .comment).
function(torvik_install_program target destination component)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component})
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${target}")
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                        --remove-section=.note \"${installed}\"
                                COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT ${component})
endfunction()

# Lintian's overrides of a package, each with its reason in the file.
function(torvik_install_lintian_overrides package component)
  install(FILES ${packaging}/deb/${component}/lintian-overrides
          DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
endfunction()

# --- torvik-lan ---------------------------------------------------------------------------
torvik_install_program(torvik bin client)
# The helper comes from its own folder when it is there; the post-install script grants it
# CAP_NET_ADMIN only if the file exists.
if(TARGET torvik-adapter-helper)
  torvik_install_program(torvik-adapter-helper lib/torvik-lan client)
endif()
torvik_install_lintian_overrides(torvik-lan client)
install(FILES ${packaging}/desktop/torvik-lan.desktop DESTINATION share/applications
        COMPONENT client)
install(DIRECTORY ${packaging}/icons/hicolor DESTINATION share/icons COMPONENT client)
install(FILES ${packaging}/icons/torvik-lan.svg DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT client)
install(FILES ${docs}/torvik.1.gz DESTINATION share/man/man1 COMPONENT client)
install(FILES ${packaging}/deb/copyright ${docs}/changelog.Debian.gz
        DESTINATION share/doc/torvik-lan COMPONENT client)

# --- torvik-server ------------------------------------------------------------------------
torvik_install_program(torvik-server bin server)
torvik_install_program(torvik-relay bin server)
torvik_install_lintian_overrides(torvik-server server)
install(FILES ${packaging}/systemd/torvik-server.service DESTINATION /lib/systemd/system
        COMPONENT server)
install(FILES ${packaging}/server/default DESTINATION /etc/default RENAME torvik-server
        COMPONENT server)
install(FILES ${packaging}/server/config.json DESTINATION /etc/torvik-server COMPONENT server)
install(FILES ${docs}/torvik-server.1.gz ${docs}/torvik-relay.1.gz DESTINATION share/man/man1
        COMPONENT server)
install(FILES ${packaging}/deb/copyright ${docs}/changelog.Debian.gz
        DESTINATION share/doc/torvik-server COMPONENT server)

# --- CPack --------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "torvik.lan developers")
set(CPACK_PACKAGE_CONTACT "torvik.lan developers <packages@torvik.lan>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
# Folders get 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${debian_revision})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE torvik)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://torvik.lan)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME torvik-lan)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcap2-bin")
# The token store (Secret Service) and the update's install step (pkexec).
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "gnome-keyring, pkexec")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "virtual LAN for playing with friends over the internet
torvik.lan puts this computer into a virtual local network, a room, with
the computers of friends, so that games and tools that only work on a LAN
can be used over the internet.
.
The client signs in to the torvik.lan service, enters rooms (also through
torvik:// invite links), shows who is online with their ping, and keeps
running in the tray. A small helper with the capability CAP_NET_ADMIN makes
the room's network adapter; the client itself runs unprivileged.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${packaging}/deb/client/postinst)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME torvik-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "service and relay of the torvik.lan virtual LAN
torvik-server is the service behind torvik.lan clients: accounts, rooms,
billing, friends, the release check and telemetry intake over a REST API,
with a relay for the rooms' traffic in the same process, on SQLite or
PostgreSQL. torvik-relay runs a relay node on its own.
.
The package runs the service under systemd as its own system user, with
its data in /var/lib/torvik-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${packaging}/deb/server/postinst ${packaging}/deb/server/prerm ${packaging}/deb/server/postrm
    ${packaging}/deb/server/conffiles)

include(CPack)
