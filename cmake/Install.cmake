# The install tree: `cmake --install` lays the application as one folder of its own (by default
# /opt/corvel-voice): bin/ the executable and the inference-server stand-in, lib/ the speech
# toolkit's libraries (found through RPATH), libexec/ the updater's exchange helper, share/ the
# desktop entry, the icons, the voice-activity model and the marker file by which the updater
# recognises a tree of ours. CPack makes a Debian package of it, whose desktop entry, icons and
# command are files of the package under /usr.
set(CORVEL_BUNDLE_ID "app.quillhorn.corvelvoice")
set(CORVEL_PRODUCT_NAME "Corvelion")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/corvel-voice" CACHE PATH "Install tree of the application" FORCE)
endif()

# The updater swaps the whole tree, so the tree must be a folder of its own, never a shared
# prefix such as /usr: checked before anything is installed.
install(CODE "
  get_filename_component(corvel_tree_name \"\${CMAKE_INSTALL_PREFIX}\" NAME)
  if(NOT corvel_tree_name MATCHES \"^corvel-voice\")
    message(FATAL_ERROR \"The install prefix must be a folder of its own whose name starts with corvel-voice (for example /opt/corvel-voice), not \${CMAKE_INSTALL_PREFIX}\")
  endif()
")

set_target_properties(corvel-voice mlx-audio PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
install(TARGETS corvel-voice mlx-audio RUNTIME DESTINATION bin)
install(TARGETS corvel-voice-exchange RUNTIME DESTINATION libexec)
install(FILES
  ${CORVEL_NPM_MODULES}/sherpa-onnx-linux-x64/libsherpa-onnx-c-api.so
  ${CORVEL_NPM_MODULES}/sherpa-onnx-linux-x64/libonnxruntime.so
  DESTINATION lib)
install(FILES ${CORVEL_SILERO_VAD_MODEL} DESTINATION share/corvel-voice RENAME silero_vad.onnx)

# The desktop entry starts the executable of the tree it lies in.
install(CODE "
  set(CORVEL_PRODUCT_NAME \"${CORVEL_PRODUCT_NAME}\")
  set(CORVEL_BUNDLE_ID \"${CORVEL_BUNDLE_ID}\")
  set(CORVEL_INSTALL_ROOT \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/linux/corvel-voice.desktop.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${CORVEL_BUNDLE_ID}.desktop\" @ONLY)
")
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${CORVEL_BUNDLE_ID}.png)
endforeach()

# The marker, written by the install alone (a build folder never holds one).
install(CODE "
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/corvel-voice/corvel-voice.install\"
    \"${CORVEL_BUNDLE_ID} ${PROJECT_VERSION}\\n\")
")

# The package: the tree under /opt, marked as the package manager's (the updater then leaves it
# alone), and what the desktop and the shell look for under /usr (packaging/linux/deb-layout.cmake).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvel-voice")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Speech to text on your own machine")
set(CPACK_PACKAGE_DESCRIPTION "${CORVEL_PRODUCT_NAME} transcribes recordings, audio files and live
dictation into text with speech models that run on this computer; nothing
leaves the machine. It keeps a searchable history of transcripts and can
refine or summarise them with a local language model.")
set(CPACK_PACKAGE_VENDOR "${CORVEL_PRODUCT_NAME}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/corvel-voice")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVEL_PRODUCT_NAME} developers <corvel-voice@quillhorn.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_PREFIX}/lib")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, ffmpeg, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Read by the pre-build script (CPack passes on only CPACK_ variables).
set(CPACK_CORVEL_BUNDLE_ID "${CORVEL_BUNDLE_ID}")
set(CPACK_CORVEL_PACKAGING_DIR "${CMAKE_SOURCE_DIR}/packaging/linux")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/packaging/linux/deb-layout.cmake")
include(CPack)
