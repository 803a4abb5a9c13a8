# cmake -DCOMMAND=vornu -DOUTPUT=vornu.1 -P write_man_page.cmake
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})  # not every generator makes it first
execute_process(COMMAND ${COMMAND} help --man
  OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "vornu help --man failed (${result}): ${errors}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
