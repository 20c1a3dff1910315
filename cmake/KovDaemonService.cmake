# SPDX-License-Identifier: MIT
# Installs the D-Bus service file of kov-deviced (share/dbus-1/services) and
# its systemd user unit (share/systemd/user). Both name the daemon by its
# absolute path, which is known only when installing: `cmake --install
# --prefix DIR` may choose another prefix than the one configured. The files
# are therefore written by the install step itself, from the templates in
# data/, with the prefix of that install (DESTDIR is prepended by
# file(INSTALL), as for every other file).
set(KOV_SERVICE_TEMPLATES
  ${PROJECT_SOURCE_DIR}/data/kov.device.detect.dest.service
  ${PROJECT_SOURCE_DIR}/data/kov-deviced.service)
set(KOV_SERVICE_STAGE ${PROJECT_BINARY_DIR}/install-services)
install(CODE "
  set(_kov_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_kov_bindir}\")
    set(_kov_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_kov_bindir}\")
  endif()
  set(_kov_datadir \"${CMAKE_INSTALL_DATADIR}\")
  if(NOT IS_ABSOLUTE \"\${_kov_datadir}\")
    set(_kov_datadir \"\${CMAKE_INSTALL_PREFIX}/\${_kov_datadir}\")
  endif()
  # One staging folder per destination: installs into different prefixes may
  # run at the same time (the tests do).
  string(MD5 _kov_stage \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_kov_stage \"${KOV_SERVICE_STAGE}/\${_kov_stage}\")
  foreach(_kov_template ${KOV_SERVICE_TEMPLATES})
    get_filename_component(_kov_name \"\${_kov_template}\" NAME)
    file(READ \"\${_kov_template}\" _kov_text)
    string(REPLACE \"@KOV_BINDIR@\" \"\${_kov_bindir}\" _kov_text \"\${_kov_text}\")
    file(WRITE \"\${_kov_stage}/\${_kov_name}\" \"\${_kov_text}\")
  endforeach()
  file(INSTALL DESTINATION \"\${_kov_datadir}/dbus-1/services\" TYPE FILE
       FILES \"\${_kov_stage}/kov.device.detect.dest.service\")
  file(INSTALL DESTINATION \"\${_kov_datadir}/systemd/user\" TYPE FILE
       FILES \"\${_kov_stage}/kov-deviced.service\")
")
