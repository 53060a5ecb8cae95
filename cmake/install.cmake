# SPDX-License-Identifier: BSD-2-Clause
# Install layout: the usual prefix rules of each platform.
#   binary      sbin/ferrygate
#   man page    man/man8 (FreeBSD) or share/man/man8
#   examples    share/examples/ferrygate (FreeBSD) or share/doc/ferrygate/examples
#   service     etc/rc.d/ferrygate (FreeBSD) or lib/systemd/system/ferrygate.service
if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(CMAKE_INSTALL_MANDIR "man" CACHE PATH "man pages")
  set(FERRYGATE_EXAMPLES_DIR "share/examples/ferrygate")
else()
  set(FERRYGATE_EXAMPLES_DIR "share/doc/ferrygate/examples")
endif()
include(GNUInstallDirs)

install(TARGETS ferrygate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/ferrygate.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# make-certs stays executable; certs/ is what it made in the source tree, throwaway keys included.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${FERRYGATE_EXAMPLES_DIR}
        PATTERN make-certs EXCLUDE PATTERN certs EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/make-certs DESTINATION ${FERRYGATE_EXAMPLES_DIR})

# The service files name the installed binary under the prefix chosen at install time.
if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(service_source "${PROJECT_SOURCE_DIR}/packaging/freebsd/ferrygate.in")
  set(service_placeholder "%%PREFIX%%")
  set(service_value "\${CMAKE_INSTALL_PREFIX}")
  set(service_target "etc/rc.d/ferrygate")
else()
  set(service_source "${PROJECT_SOURCE_DIR}/packaging/systemd/ferrygate.service")
  set(service_placeholder "/usr/sbin/ferrygate")
  set(service_value "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/ferrygate")
  set(service_target "lib/systemd/system/ferrygate.service")
endif()
install(CODE "
  file(READ \"${service_source}\" content)
  string(REPLACE \"${service_placeholder}\" \"${service_value}\" content \"\${content}\")
  set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${service_target}\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${content}\")
  if(\"${service_target}\" MATCHES \"rc.d\")
    file(CHMOD \"\${target}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
")
