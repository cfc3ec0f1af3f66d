# What `cmake --install` puts in place, and the Debian package made of it
# (`make deb`).
include(GNUInstallDirs)

install(TARGETS wsgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wsgate)
install(FILES
          ${PROJECT_SOURCE_DIR}/examples/config.xml
          ${PROJECT_SOURCE_DIR}/examples/app.php
          ${PROJECT_SOURCE_DIR}/examples/php-fpm.conf
          ${PROJECT_SOURCE_DIR}/examples/wsgate.service
          ${PROJECT_SOURCE_DIR}/examples/nginx.conf
          ${PROJECT_SOURCE_DIR}/examples/grafana-dashboard.json
          ${PROJECT_SOURCE_DIR}/README.md
          ${CMAKE_CURRENT_LIST_DIR}/deb/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT wsgate)

# The system's own places, for the package only: a plain `cmake --install`
# into a prefix never writes to /etc. The configuration may come to hold the
# control port's password, so only root reads it (the unit hands it to the
# service as a credential).
install(FILES ${PROJECT_SOURCE_DIR}/examples/wsgate.service
        DESTINATION lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.xml
        DESTINATION /etc/wsgate PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wsgate)
set(CPACK_PACKAGE_VENDOR wsgate)
set(CPACK_PACKAGE_CONTACT "wsgate maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket gateway to FastCGI applications, driven over a RESP control port")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Both components in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL wsgate system)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
# The libraries the binary links, as the packages that hold them, and what
# postinst runs to make the control port's group.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
