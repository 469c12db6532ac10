# Install rules and the two Debian packages (CPack, DEB generator):
# vorn-coordinator and vorn-worker. scripts/package.sh configures a Release
# build with the /usr prefix and runs cpack; build/bin/ is untouched.
include(GNUInstallDirs)

install(TARGETS vorn-coordinator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT coordinator)
install(TARGETS vorn-worker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT worker)
# The operator's client travels with the coordinator, where the operator is.
install(TARGETS vorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT coordinator)

# The units of deploy/systemd/ run the binaries from /usr/local/bin (a hand
# install); the packaged ones run them from where the package puts them.
# The GPU runner stays at /usr/local/bin: no package provides it.
foreach(program vorn-coordinator vorn-worker)
  file(READ ${PROJECT_SOURCE_DIR}/deploy/systemd/${program}.service unit)
  string(REGEX REPLACE "\nExecStart=/usr/local/bin/${program}" "\nExecStart=${CMAKE_INSTALL_FULL_BINDIR}/${program}"
         unit "${unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${program}.service "${unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/deploy/systemd/${program}.service)
endforeach()
set(vorn_unit_dir /lib/systemd/system)

install(FILES ${PROJECT_BINARY_DIR}/packaging/vorn-coordinator.service
        DESTINATION ${vorn_unit_dir} COMPONENT coordinator)
install(FILES ${PROJECT_SOURCE_DIR}/schema/schema.sql
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vorn COMPONENT coordinator)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/vorn.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vorn/nginx COMPONENT coordinator)
# Secrets go into these files: root only, and kept on upgrade (conffiles).
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/coordinator.env.example
        DESTINATION /etc/vorn RENAME coordinator.env
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT coordinator)

install(FILES ${PROJECT_BINARY_DIR}/packaging/vorn-worker.service
        DESTINATION ${vorn_unit_dir} COMPONENT worker)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/worker.env.example
        DESTINATION /etc/vorn RENAME worker.env
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT worker)

foreach(component coordinator worker)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${component}/conffiles "/etc/vorn/${component}.env\n")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VORN maintainers <vorn@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The /etc files have absolute destinations; DESTDIR keeps them in the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL coordinator worker)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies from the binaries' shared libraries (dpkg-shlibdeps), nothing else.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COORDINATOR_PACKAGE_NAME vorn-coordinator)
set(CPACK_DEBIAN_COORDINATOR_PACKAGE_SUGGESTS "postgresql, nginx, redis-server")
set(CPACK_DEBIAN_COORDINATOR_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/coordinator/conffiles)
set(CPACK_COMPONENT_COORDINATOR_DESCRIPTION
    "VORN coordinator: the HTTP API, the web console and the lease reaper of a VORN network, and vorn, the operator's command-line client")
set(CPACK_DEBIAN_WORKER_PACKAGE_NAME vorn-worker)
set(CPACK_DEBIAN_WORKER_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/worker/conffiles)
set(CPACK_COMPONENT_WORKER_DESCRIPTION
    "VORN worker agent: computes tasks of a VORN network on this machine's CPU or GPU")
include(CPack)
