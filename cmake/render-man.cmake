# Renders one man page as plain text with DOS line ends, for the Windows
# .zip, which has no man(1) to show the page:
#   cmake -DGROFF=... -DPAGE=man/X.1 -DOUT=X.1.txt -P cmake/render-man.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
