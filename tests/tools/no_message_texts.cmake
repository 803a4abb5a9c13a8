# The command keeps no copy of the module's message texts: it reads events by
# id and kind, so renaming a text in the table cannot break it. Fails when a
# source of tools/vornu holds a byte outside ASCII (every message text is
# Chinese at least in part).
file(GLOB sources ${DIR}/*.cc ${DIR}/*.h)
foreach(source IN LISTS sources)
  file(READ ${source} hex HEX)
  if(hex MATCHES "^(..)*[89a-f].")
    message(FATAL_ERROR "${source} holds text outside ASCII: a message fragment?")
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "${count} sources of the command, ASCII only")
