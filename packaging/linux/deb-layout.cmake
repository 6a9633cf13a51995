# Run by CPack on the Debian package's staged files before they are packed: the tree stays under
# /opt/corvel-voice; its command, desktop entry and icons become files of the package under /usr,
# beside the documents Debian asks of every package. The marker then says that dpkg owns the tree.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(tree "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(id "${CPACK_CORVEL_BUNDLE_ID}")
set(docs "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT EXISTS "${tree}/share/corvel-voice/corvel-voice.install")
  message(FATAL_ERROR "No install tree staged at ${tree}")
endif()

file(APPEND "${tree}/share/corvel-voice/corvel-voice.install" "managed-by dpkg\n")

# CPack strips what the build made; the speech toolkit's libraries come as they were published.
file(GLOB libraries "${tree}/lib/*.so")
execute_process(COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
  ${libraries} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "strip failed on ${libraries}")
endif()

file(MAKE_DIRECTORY "${root}/usr/bin")
file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/bin/corvel-voice" "${root}/usr/bin/corvel-voice"
  SYMBOLIC)
file(MAKE_DIRECTORY "${root}/usr/share/applications")
file(RENAME "${tree}/share/applications/${id}.desktop" "${root}/usr/share/applications/${id}.desktop")
file(REMOVE_RECURSE "${tree}/share/applications")
file(MAKE_DIRECTORY "${root}/usr/share/icons")
file(RENAME "${tree}/share/icons/hicolor" "${root}/usr/share/icons/hicolor")
file(REMOVE_RECURSE "${tree}/share/icons")

# Compressed as Debian wants them: maximum compression, no name or time stamp in the header.
function(install_gzipped source target)
  get_filename_component(folder "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${source}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${docs}")
configure_file("${CPACK_CORVEL_PACKAGING_DIR}/copyright" "${docs}/copyright" COPYONLY)
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH when set
set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog")
file(WRITE "${changelog}"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
install_gzipped("${changelog}" "${docs}/changelog.gz")
install_gzipped("${CPACK_CORVEL_PACKAGING_DIR}/corvel-voice.1" "${root}/usr/share/man/man1/corvel-voice.1.gz")
