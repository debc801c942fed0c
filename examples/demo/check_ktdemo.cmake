# Runs ktdemo and checks its exit status and output; ctest's own pass expressions would
# ignore the exit status.
#   cmake -DKTDEMO=... -DKTSERVER=... -DMODE=session|no_server [-DPLAIN=ON] -P check_ktdemo.cmake
# PLAIN runs ktdemo --plain; otherwise the session runs over TLS, its default.
set(flags "")
set(road "\nktdemo: TLS on every connection, trusting only this run's authority\n")
if(PLAIN)
  set(flags --plain)
  set(road "\nktdemo: plain TCP on every connection\n")
endif()
execute_process(COMMAND ${KTDEMO} --ktserver ${KTSERVER} ${flags}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
message("--- stdout\n${out}--- stderr\n${err}---")
if(MODE STREQUAL "session")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ktdemo exited with ${status}")
  endif()
  foreach(line
      "^ktdemo: ktserver listening on 127\\.0\\.0\\.1:[0-9]+\n"
      "${road}"
      "\nalice: created conference conf-[0-9A-F]+\n"
      "\nalice: added bob to conf-"
      "\nbob: joined conf-"
      "\nalice: \\* bob joined\n"
      "\nbob: \\* alice is typing\n"
      "\nbob: \\[alice\\] Hello Bob"
      "\nalice: \\[bob\\] Great"
      "\nbob: \\* alice offers figures\\.bin \\(5242880 bytes\\)\n"
      "\nbob: received figures\\.bin \\(5242880 bytes\\), sha256 verified\n"
      "\nalice: sent figures\\.bin "
      "\nbob: \\* alice left\n"
      "\nktdemo: ktserver stopped; all steps passed\n$")
    if(NOT out MATCHES "${line}")
      message(FATAL_ERROR "ktdemo's transcript lacks ${line}")
    endif()
  endforeach()
elseif(MODE STREQUAL "no_server")
  if(status EQUAL 0 OR NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "ktdemo without a server ended with '${status}', wanted a failure")
  endif()
  if(NOT err MATCHES "^ktdemo: cannot start [^\n]*no-such-ktserver[^\n]*\n$")
    message(FATAL_ERROR "ktdemo's reason is not one line naming the server")
  endif()
else()
  message(FATAL_ERROR "MODE must be session or no_server")
endif()
