# quorvel_program_resources(TARGET): the Windows program file's resources
enable_language(RC)

# (src/quorvel.rc.in): the version resource from the project's version, the
# icon group of the app mark drawn at each size, the manifest.
function(quorvel_program_resources target)
  set(icon ${CMAKE_CURRENT_BINARY_DIR}/quorvel.ico)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${QUORVEL_ICON_PACKER} ${icon}
    DEPENDS quorvel_host_tools ${QUORVEL_ICON_PACKER}
    COMMENT "Drawing the program's icons"
    VERBATIM)
  set(QUORVEL_ICON_FILE ${icon})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/quorvel.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/quorvel.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${icon};${PROJECT_SOURCE_DIR}/src/quorvel.manifest")
  target_sources(${target} PRIVATE ${rc})
endfunction()
