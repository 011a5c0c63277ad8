# Writes a header of C++ raw string constants from text files.
#   cmake -DOUT=file.h -DINPUTS=name=path,name=path -P embed_text.cmake
string(REPLACE "," ";" pairs "${INPUTS}")
set(text "// Generated from the page scripts; do not edit.\n#pragma once\n\n")
foreach(p ${pairs})
  string(REPLACE "=" ";" kv "${p}")
  list(GET kv 0 name)
  list(GET kv 1 path)
  file(READ "${path}" body)
  string(APPEND text "inline constexpr const char* ${name} = R\"orvjs(${body})orvjs\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
