# Installation of everything that is not a built program, and the Debian packages (CPack).
# Included from the installation block of the top-level CMakeLists.txt after every target is
# defined (the program and tool folders install their own targets).
#
# Components:
#   agent   the program, ro-zavizuvoda-status, their man pages, the notices and sample
#           configuration; with RZ_INSTALL_SERVICE also the systemd unit,
#           /etc/default/ro-zavizuvoda, /etc/halvora/ro-zavizuvoda.conf, the sysusers.d /
#           tmpfiles.d entries that create the user halvora and its folders and the
#           sysctl.d entry that lets the listeners have 32 MiB receive buffers.
#   tools   loadgen and api_sink, in libexec/ro-zavizuvoda.
#
# `cpack -G DEB` in a build folder configured with -DCMAKE_INSTALL_PREFIX=/usr builds
# ro-zavizuvoda_<version>_<arch>.deb and ro-zavizuvoda-tools_<version>_<arch>.deb;
# scripts/package-test builds and checks them.

set(RZ_PACKAGE_MAINTAINER "Halvora Agent Team <agents@halvora.com>"
    CACHE STRING "Maintainer field of the Debian packages")

# The service files name absolute system paths (/etc/halvora, /var/lib/halvora, the systemd
# unit folder), which only make sense for a system-wide installation: by default they are
# installed when the prefix is /usr, as in the packages.
set(RZ_INSTALL_SERVICE "AUTO"
    CACHE STRING "Install the systemd unit and the files in /etc (ON, OFF or AUTO: when the prefix is /usr)")
if(RZ_INSTALL_SERVICE STREQUAL "AUTO")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(rz_install_service ON)
  else()
    set(rz_install_service OFF)
  endif()
else()
  set(rz_install_service ${RZ_INSTALL_SERVICE})
endif()

set(rz_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(rz_doc_agent ${CMAKE_INSTALL_DATAROOTDIR}/doc/ro-zavizuvoda)
set(rz_doc_tools ${CMAKE_INSTALL_DATAROOTDIR}/doc/ro-zavizuvoda-tools)

# The Debian changelog, compressed as Debian policy asks (maximum compression, no name or
# time stamp in the gzip header, so the package is reproducible).
set(rz_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(
  COMMAND sh -c "gzip -9nc '${rz_pkg_dir}/debian/changelog' > '${rz_changelog_gz}'"
  RESULT_VARIABLE rz_gzip_result)
if(NOT rz_gzip_result EQUAL 0)
  message(FATAL_ERROR "cannot compress ${rz_pkg_dir}/debian/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rz_pkg_dir}/debian/changelog)
set(rz_man_gz ${PROJECT_BINARY_DIR}/packaging/ro-zavizuvoda.8.gz)
execute_process(
  COMMAND sh -c "gzip -9nc '${rz_pkg_dir}/ro-zavizuvoda.8' > '${rz_man_gz}'"
  RESULT_VARIABLE rz_gzip_result)
if(NOT rz_gzip_result EQUAL 0)
  message(FATAL_ERROR "cannot compress ${rz_pkg_dir}/ro-zavizuvoda.8")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rz_pkg_dir}/ro-zavizuvoda.8)
install(FILES ${rz_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)
# The status program's page, compressed the same way.
set(rz_status_man_gz ${PROJECT_BINARY_DIR}/packaging/ro-zavizuvoda-status.8.gz)
execute_process(
  COMMAND sh -c "gzip -9nc '${rz_pkg_dir}/ro-zavizuvoda-status.8' > '${rz_status_man_gz}'"
  RESULT_VARIABLE rz_gzip_result)
if(NOT rz_gzip_result EQUAL 0)
  message(FATAL_ERROR "cannot compress ${rz_pkg_dir}/ro-zavizuvoda-status.8")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rz_pkg_dir}/ro-zavizuvoda-status.8)
install(FILES ${rz_status_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)

# Notices: the program's terms and the notices of the libraries it contains (the text that
# `ro-zavizuvoda -license` prints) are the copyright file of both packages. Debian systems
# carry the Apache License 2.0 in /usr/share/common-licenses, so the copyright file refers to
# it there instead of repeating it.
set(rz_license_txt ${PROJECT_SOURCE_DIR}/src/agent/options/license.txt)
set(rz_copyright ${PROJECT_BINARY_DIR}/packaging/copyright)
file(READ ${rz_license_txt} rz_notices)
set(rz_apache_marker "Apache License, Version 2.0 (applies to")
string(FIND "${rz_notices}" "${rz_apache_marker}" rz_apache_at)
string(FIND "${rz_notices}" "(text below)" rz_text_below_at)
if(rz_apache_at EQUAL -1 OR rz_text_below_at EQUAL -1)
  message(FATAL_ERROR "${rz_license_txt}: the Apache License section is not where "
                      "cmake/packaging.cmake expects it (\"${rz_apache_marker}\")")
endif()
string(SUBSTRING "${rz_notices}" 0 ${rz_apache_at} rz_notices)
# Drop the separator line that led into the Apache License section.
string(REGEX REPLACE "-+\n$" "" rz_notices "${rz_notices}")
string(REPLACE "(text below)" "(on Debian systems: /usr/share/common-licenses/Apache-2.0)"
               rz_notices "${rz_notices}")
file(WRITE ${rz_copyright} "${rz_notices}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rz_license_txt})
foreach(comp agent tools)
  install(FILES ${rz_copyright} DESTINATION ${rz_doc_${comp}} COMPONENT ${comp})
  install(FILES ${rz_changelog_gz} DESTINATION ${rz_doc_${comp}} COMPONENT ${comp})
endforeach()
install(FILES ${rz_pkg_dir}/ro-zavizuvoda.conf.example
        DESTINATION ${rz_doc_agent}/examples RENAME ro-zavizuvoda.conf COMPONENT agent)

if(rz_install_service)
  # Where systemd looks for units, sysusers.d and tmpfiles.d entries on this system.
  find_package(PkgConfig QUIET)
  set(rz_unitdir "")
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(rz_unitdir systemd systemdsystemunitdir)
    pkg_get_variable(rz_sysusersdir systemd sysusersdir)
    pkg_get_variable(rz_tmpfilesdir systemd tmpfilesdir)
    pkg_get_variable(rz_sysctldir systemd sysctldir)
  endif()
  if(rz_unitdir STREQUAL "")
    set(rz_unitdir /lib/systemd/system)
    set(rz_sysusersdir /usr/lib/sysusers.d)
    set(rz_tmpfilesdir /usr/lib/tmpfiles.d)
    set(rz_sysctldir /usr/lib/sysctl.d)
  endif()
  set(RZ_SYSTEMD_UNIT_DIR ${rz_unitdir} CACHE PATH "Folder of the systemd unit")
  set(RZ_SYSUSERS_DIR ${rz_sysusersdir} CACHE PATH "Folder of the sysusers.d entry")
  set(RZ_TMPFILES_DIR ${rz_tmpfilesdir} CACHE PATH "Folder of the tmpfiles.d entry")
  set(RZ_SYSCTL_DIR ${rz_sysctldir} CACHE PATH "Folder of the sysctl.d entry")

  set(RZ_INSTALL_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${rz_pkg_dir}/ro-zavizuvoda.service.in
                 ${PROJECT_BINARY_DIR}/packaging/ro-zavizuvoda.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/ro-zavizuvoda.service
          DESTINATION ${RZ_SYSTEMD_UNIT_DIR} COMPONENT agent)
  install(FILES ${rz_pkg_dir}/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ro-zavizuvoda
          COMPONENT agent)
  install(FILES ${rz_pkg_dir}/sysusers.conf DESTINATION ${RZ_SYSUSERS_DIR}
          RENAME ro-zavizuvoda.conf COMPONENT agent)
  install(FILES ${rz_pkg_dir}/tmpfiles.conf DESTINATION ${RZ_TMPFILES_DIR}
          RENAME ro-zavizuvoda.conf COMPONENT agent)
  # net.core.rmem_max raised to the listeners' 32 MiB; applied by the postinst.
  install(FILES ${rz_pkg_dir}/sysctl.conf DESTINATION ${RZ_SYSCTL_DIR}
          RENAME 30-ro-zavizuvoda.conf COMPONENT agent)
  # The environment file holds the API token and is read only by systemd (as root).
  install(FILES ${rz_pkg_dir}/ro-zavizuvoda.default
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ro-zavizuvoda
          PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT agent)
  # May hold the token too; the agent reads it, so tmpfiles.d gives it the group halvora.
  install(FILES ${rz_pkg_dir}/ro-zavizuvoda.conf
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/halvora
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT agent)
endif()

# ---- Debian packages ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ro-zavizuvoda)
set(CPACK_PACKAGE_VENDOR Halvora)
set(CPACK_PACKAGE_VERSION ${RZ_AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RZ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent tools)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RZ_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time library dependencies are computed with dpkg-shlibdeps from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ro-zavizuvoda)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
# The maintainer scripts create the user and folders with systemd-sysusers/-tmpfiles.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS
    "systemd | systemd-standalone-sysusers, systemd | systemd-standalone-tmpfiles")
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS ro-zavizuvoda-tools)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "Halvora's metrics collector and API gateway agent
ro-zavizuvoda receives metric observations from the sibling Halvora agents
on the same host over local UDP (text lines and binary samples), turns
counters and cumulative readings into per-second rates, and posts one-minute
series gzip-compressed to the Halvora metrics API.
.
The package installs the agent as the systemd service ro-zavizuvoda, run by
the system user halvora. The service is neither enabled nor started on
installation: set HV_API_TOKEN and HV_HOST_ID in /etc/default/ro-zavizuvoda,
then enable and start it.")
if(rz_install_service)
  set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
      ${rz_pkg_dir}/debian/postinst ${rz_pkg_dir}/debian/prerm ${rz_pkg_dir}/debian/postrm
      ${rz_pkg_dir}/debian/conffiles)
else()
  message(STATUS "Packages built here hold no service files: configure with "
                 "-DCMAKE_INSTALL_PREFIX=/usr for the Debian packages")
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ro-zavizuvoda-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "test tools for the Halvora ro-zavizuvoda agent
loadgen sends metric observations to the agent at a chosen rate, in the text
or the binary protocol, and prints what it sent. api_sink is a local
stand-in for the Halvora metrics API that prints what the agent posts.
.
Both are installed in /usr/libexec/ro-zavizuvoda.")

include(CPack)
