# What `cmake --install` puts beside the programs for a user and a service
# manager (manuals, the unit, its settings, the package's documents, the
# sample recording, the lab's cluster drivers), and the Debian package that
# `cpack -G DEB` makes of it all. A package is made from a build configured
# with -DCMAKE_INSTALL_PREFIX=/usr (tools/build-deb.sh does it all), since the
# programs and the unit carry their installed paths.

# Manuals, compressed as man and Debian want them; korvel-cet's is korvel's.
set(KORVEL_MANUALS korvel korvel-lab korvel-plot korvel-status)
set(KORVEL_GZ_DIR ${PROJECT_BINARY_DIR}/gz)
set(korvel_gz_files)
function(korvel_gzip src gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9n -c ${src} > ${gz}
    DEPENDS ${src} VERBATIM)
endfunction()
foreach(page ${KORVEL_MANUALS})
  korvel_gzip(${PROJECT_SOURCE_DIR}/doc/${page}.1 ${KORVEL_GZ_DIR}/${page}.1.gz)
  list(APPEND korvel_gz_files ${KORVEL_GZ_DIR}/${page}.1.gz)
endforeach()
korvel_gzip(${PROJECT_SOURCE_DIR}/contrib/debian/changelog ${KORVEL_GZ_DIR}/changelog.gz)
add_custom_target(korvel_compressed ALL DEPENDS ${korvel_gz_files} ${KORVEL_GZ_DIR}/changelog.gz)
file(MAKE_DIRECTORY ${KORVEL_GZ_DIR})
file(CREATE_LINK korvel.1.gz ${KORVEL_GZ_DIR}/korvel-cet.1.gz SYMBOLIC)

install(FILES ${korvel_gz_files} ${KORVEL_GZ_DIR}/korvel-cet.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KORVEL_GZ_DIR}/changelog.gz contrib/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The sample recording, for a first replay (korvel --sim-client -s ...).
install(FILES examples/sample-recording.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The cluster drivers of korvel-lab (a sweep through GNU parallel or Slurm,
# tune a round at a time) stay recipes beside the lab's data rather than
# commands on PATH: they are read and adapted to a site (its hosts, its
# Slurm settings), their documentation is their opening comment, and the
# engines they drive are optional (Suggests, not Depends). Each runs in
# place, and the Slurm ones submit themselves from that path.
install(PROGRAMS contrib/korvel-lab-parallel contrib/korvel-lab-slurm contrib/korvel-lab-tune-rounds
  DESTINATION ${CMAKE_INSTALL_DATADIR}/korvel/contrib)
install(FILES contrib/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME korvel)

# The unit runs the installed client; systemd reads PREFIX/lib/systemd/system
# for /usr and /usr/local alike. Its settings and the logrotate file go to
# the system's /etc for a /usr build, as GNU and Debian place them, and
# under the prefix for any other, so that installing elsewhere never writes
# the system's /etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KORVEL_ETC /etc)
else()
  set(KORVEL_ETC ${CMAKE_INSTALL_SYSCONFDIR})
endif()
set(KORVEL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(contrib/korvel.service.in ${PROJECT_BINARY_DIR}/korvel.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvel.service DESTINATION lib/systemd/system)
install(FILES contrib/korvel.default DESTINATION ${KORVEL_ETC}/default RENAME korvel)
install(FILES contrib/korvel.logrotate DESTINATION ${KORVEL_ETC}/logrotate.d RENAME korvel)
file(WRITE ${PROJECT_BINARY_DIR}/deb/conffiles "/etc/default/korvel\n/etc/logrotate.d/korvel\n")

# The Debian package. It declares itself a time daemon, as the other NTP
# clients do, so that no two clock disciplines are ever installed together;
# it has no maintainer scripts, so the unit is neither enabled nor started.
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 4e944863 maintainers <maintainers@users.noreply.c-seed-4e944863.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PROVIDES time-daemon)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "time-daemon, ntp, chrony, ntpsec, openntpd, systemd-timesyncd")
set(CPACK_DEBIAN_PACKAGE_REPLACES time-daemon)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, parallel, slurm-client")
# BSD 2-Clause (LICENSE). A Debian control file has no field for it: the
# package states it in /usr/share/doc/korvel/copyright, in Debian's
# machine-readable form; generators that show a licence show LICENSE.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "NTP client that filters, combines and disciplines
korvel keeps the system clock from a set of NTP servers: it accepts only the
reply that answers each request, brackets the clock's offset from every
reply, filters each server's samples, combines all servers into one estimate
and drives a phase-locked loop that steps the clock once and then slews it
through the kernel.

It also records what servers answer and replays a recording through the
same discipline on a simulated clock; korvel-lab measures and tunes the
discipline against known truth. The systemd unit is installed but neither
enabled nor started.")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-config.cmake)
include(CPack)
