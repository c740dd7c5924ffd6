# The Debian package (make deb): CPack's DEB generator over the install rules below.
#
#   /opt/zintra-agent/bin/zintra-agent, /opt/zintra-agent/bin/zintractl, /usr/bin/zintractl
#   /opt/zintra-agent/conf/agent.yml          the annotated operator configuration (conffile)
#   /lib/systemd/system/zintra-agent.service
# The root-directory layout (conf/key, var/run, var/log, var/run/tasks) is made by postinst;
# library dependencies are found by dpkg-shlibdeps and listed as Debian package names.
set(ZINTRA_PREFIX /opt/zintra-agent)

install(TARGETS zintra-agent RUNTIME DESTINATION ${ZINTRA_PREFIX}/bin)
if(TARGET zintractl)
  install(TARGETS zintractl RUNTIME DESTINATION ${ZINTRA_PREFIX}/bin)
  install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}/usr/bin)
    execute_process(COMMAND ${CMAKE_COMMAND} -E create_symlink
      ${ZINTRA_PREFIX}/bin/zintractl \$ENV{DESTDIR}/usr/bin/zintractl)")
endif()
install(FILES deploy/agent.yml DESTINATION ${ZINTRA_PREFIX}/conf)
install(FILES deploy/zintra-agent.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zintra-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zintra-agent maintainers <zintra-agent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fleet agent: tasks, configuration, files and events over one mTLS link")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zintra-agent_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
  ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
include(CPack)
