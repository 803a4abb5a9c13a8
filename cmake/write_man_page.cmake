# cmake -DCOMMAND=vornu -DOUTPUT=vornu.1 [-DFLAG=--completion] -P write_man_page.cmake
# writes what `vornu help --man` (or the help flag given) prints.
if(NOT FLAG)
  set(FLAG --man)
endif()
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})  # not every generator makes it first
execute_process(COMMAND ${COMMAND} help ${FLAG}
  OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "vornu help ${FLAG} failed (${result}): ${errors}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
