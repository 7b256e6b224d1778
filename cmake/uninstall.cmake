# Removes what one `make install` put in place: every file of its manifest (CMake's, which
# lists the paths without DESTDIR), then the folders named after the program that are
# left empty, then the manifest.
#     DESTDIR=... cmake -DMANIFEST=build/install_manifest-usr-local.txt -P cmake/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "Nothing to uninstall: no ${MANIFEST}. "
                        "Give make uninstall the PREFIX and DESTDIR that make install had.")
endif()

file(STRINGS "${MANIFEST}" installed)
set(folders "")
foreach(path IN LISTS installed)
    set(file "$ENV{DESTDIR}${path}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
        message(STATUS "Removing ${file}")
        file(REMOVE "${file}")
    endif()
    get_filename_component(folder "${file}" DIRECTORY)
    get_filename_component(name "${folder}" NAME)
    if(name STREQUAL "keysynth" OR name STREQUAL "keysynth.lv2")
        list(APPEND folders "${folder}")
    endif()
endforeach()

# Only our own folders (share/doc/keysynth, lib/lv2/keysynth.lv2): bin, share/man and lib/lv2
# belong to everyone.
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND NOT left)
        message(STATUS "Removing ${folder}")
        file(REMOVE_RECURSE "${folder}")
    endif()
endforeach()
file(REMOVE "${MANIFEST}")
