# The man page, written at build time by the command from its own help.
set(VORNU_MAN_PAGE ${PROJECT_BINARY_DIR}/man/vornu.1)
add_custom_command(OUTPUT ${VORNU_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:vornu_command> -DOUTPUT=${VORNU_MAN_PAGE}
          -P ${CMAKE_CURRENT_LIST_DIR}/write_man_page.cmake
  DEPENDS vornu_command ${CMAKE_CURRENT_LIST_DIR}/write_man_page.cmake
  COMMENT "Writing the vornu man page"
  VERBATIM)
add_custom_target(vornu_man_page ALL DEPENDS ${VORNU_MAN_PAGE})
install(FILES ${VORNU_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# The bash completion, written the same way from the command's own tables.
set(VORNU_COMPLETION ${PROJECT_BINARY_DIR}/completion/vornu)
add_custom_command(OUTPUT ${VORNU_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:vornu_command> -DOUTPUT=${VORNU_COMPLETION}
          -DFLAG=--completion -P ${CMAKE_CURRENT_LIST_DIR}/write_man_page.cmake
  DEPENDS vornu_command ${CMAKE_CURRENT_LIST_DIR}/write_man_page.cmake
  COMMENT "Writing the vornu bash completion"
  VERBATIM)
add_custom_target(vornu_completion ALL DEPENDS ${VORNU_COMPLETION})
install(FILES ${VORNU_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT runtime)
