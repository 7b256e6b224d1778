# Installing keysynth and packaging it for Debian: `make install` and `make uninstall`
# front these install rules, `make deb` runs CPack on them.
include(GNUInstallDirs)

set(CPACK_PACKAGE_CONTACT "keysynth maintainers <maintainers@users.noreply.c-seed-98daa5fc.example>")

# Compresses `source` into `target` as Debian wants it: best compression, no name and no
# time stamp in the header. Done while configuring, so that `make run` builds nothing more.
function(keysynth_gzip source target)
    execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target}
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip could not compress ${source}")
    endif()
endfunction()

keysynth_gzip(${PROJECT_SOURCE_DIR}/doc/keysynth.1 ${PROJECT_BINARY_DIR}/keysynth.1.gz)
# An edited manual page is compressed again at the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS doc/keysynth.1)

install(TARGETS keysynth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/keysynth.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The LV2 bundle where hosts look for one: PREFIX/lib/lv2 (LV2's own path, not the
# architecture's library folder).
install(TARGETS keysynth_lv2 LIBRARY DESTINATION lib/lv2/keysynth.lv2)
install(FILES ${KEYSYNTH_LV2_BUNDLE}/manifest.ttl ${KEYSYNTH_LV2_BUNDLE}/keysynth.ttl
              ${KEYSYNTH_LV2_BUNDLE}/presets.ttl DESTINATION lib/lv2/keysynth.lv2)

# The Debian package, a native one: keysynth packages itself, so the package's version is
# the project's and its changelog is the project's own.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time software synthesizer played from the keyboard")
set(CPACK_PACKAGE_DESCRIPTION
    "A small synthesizer that plays while it runs: two voices of sine oscillators,
one modulated in phase, frequency and amplitude, shaped by one envelope and
streamed as 16-bit stereo at 44100 frames a second. When nobody plays, it plays
random note pairs by itself.

Note pairs are played from six keys in its window; the sound is tuned from keys
typed on the terminal while it plays. The sound goes to the desktop's sound
server (PulseAudio or PipeWire), to an ALSA device, or nowhere.

The package also holds keysynth as an LV2 instrument, for the DAWs and hosts
that load LV2 plugins (Ardour, Carla, Qtractor, jalv).")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# CPack installs what is built already (`make deb` builds the program alone) instead of
# building every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The changelog goes into the package only, not into `make install`.
string(TIMESTAMP KEYSYNTH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC) # or SOURCE_DATE_EPOCH
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
keysynth_gzip(${PROJECT_BINARY_DIR}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
# Everything of a full install, and the Debian component besides.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};keysynth;ALL;/" "${PROJECT_BINARY_DIR};keysynth;debian;/")

include(CPack)
