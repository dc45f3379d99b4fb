# Writes the program's manual page, gzip-compressed, from its own help text, so the page says what `--help` says.
#
#   cmake -DPROGRAM=<executable> -DOUT=<page.1.gz> -DVERSION=<version> -DDATE=<YYYY-MM-DD> -P cmake/manpage.cmake
#
# The help's first line becomes the description, each "  --option  text" line (with the lines indented under it) an
# entry of OPTIONS, and the lines after the options the NOTES, a paragraph ending where a line ends a sentence.

execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status ERROR_VARIABLE errors
  TIMEOUT 30)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "manual page: ${PROGRAM} --help failed (${status}): ${errors}")
endif()

# Text as roff: backslashes and minus signs escaped, a leading dot or quote kept from reading as a request.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

set(description "")
set(options "")
set(notes "")
set(first TRUE)
set(entry_open FALSE)
foreach(line IN LISTS lines)
  if(first)
    roff(description "${line}")
    set(first FALSE)
  elseif(line MATCHES "^  -")
    string(SUBSTRING "${line}" 2 -1 rest)
    string(FIND "${rest}" "  " gap)
    if(gap LESS 0)
      set(form "${rest}")
      set(text "")
    else()
      string(SUBSTRING "${rest}" 0 ${gap} form)
      string(SUBSTRING "${rest}" ${gap} -1 text)
      string(STRIP "${text}" text)
    endif()
    roff(form "${form}")
    roff(text "${text}")
    string(APPEND options ".TP\n.B ${form}\n${text}\n")
    set(entry_open TRUE)
  elseif(entry_open AND line MATCHES "^    ")
    string(STRIP "${line}" text)
    roff(text "${text}")
    string(APPEND options "${text}\n")
  else()
    set(entry_open FALSE)
    string(STRIP "${line}" text)
    roff(text "${text}")
    # A sentence that ends its line ends the paragraph.
    if(notes MATCHES "\\.\n$")
      string(APPEND notes ".PP\n")
    endif()
    string(APPEND notes "${text}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "manual page: no options found in the help text of ${PROGRAM}")
endif()

set(page ".\\\" Made from the output of \"pontra --help\" when the program is built.
.TH PONTRA 1 \"${DATE}\" \"Pontra ${VERSION}\" \"User Commands\"
.SH NAME
pontra \\- remote support for Linux desktops
.SH SYNOPSIS
.B pontra
.RI [ link ]
.br
.B pontra
.I option
\\&...
.SH DESCRIPTION
Started without options, or from the desktop's menu,
.B pontra
opens its main window: this computer's ID, with which a technician connects to it, and a field to connect to
another computer. A
.B pontra:
link given as the argument is handed to the window, which asks before it acts on it.
.PP
With an option, it changes this computer's settings from the command line and ends (deployments in companies).
The text below is the program's own help, in Polish.
.PP
${description}
.SH OPTIONS
${options}.SH NOTES
${notes}.SH FILES
.TP
.I ~/.local/state/dunmar\\-remote/logs/krv.log
The program's log.
")
string(RANDOM LENGTH 8 nonce)
set(plain "${OUT}.${nonce}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9 -n -c "${plain}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
file(REMOVE "${plain}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manual page: gzip failed on ${OUT}")
endif()
