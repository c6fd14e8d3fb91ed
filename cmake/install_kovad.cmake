# kovad's systemd unit and settings, run by cmake --install (and cpack) with the prefix
# given then. The settings go to PREFIX/etc/kovad, or to /etc/kovad with the prefix /usr,
# and the unit names the kovad and the settings of that prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir /etc/kovad)
else()
  set(etc_dir ${CMAKE_INSTALL_PREFIX}/etc/kovad)
endif()
if(IS_ABSOLUTE "${OBX_BINDIR}")
  set(KOVAD_PATH ${OBX_BINDIR}/kovad)
else()
  set(KOVAD_PATH ${CMAKE_INSTALL_PREFIX}/${OBX_BINDIR}/kovad)
endif()
set(KOVAD_CONF ${etc_dir}/kovad.conf)
set(KOVAD_BUCKETS ${etc_dir}/buckets)
configure_file(${OBX_SOURCE_DIR}/packaging/kovad.service.in ${OBX_BINARY_DIR}/install/kovad.service
               @ONLY)
file(INSTALL ${OBX_BINARY_DIR}/install/kovad.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${OBX_SOURCE_DIR}/packaging/kovad.conf DESTINATION ${etc_dir})
# Passwords: readable by the owner only.
file(INSTALL ${OBX_SOURCE_DIR}/packaging/buckets DESTINATION ${etc_dir}
     PERMISSIONS OWNER_READ OWNER_WRITE)
