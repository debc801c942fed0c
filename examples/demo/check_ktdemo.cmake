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
      "\nktdemo: alice reaches the server through a proxy on 127\\.0\\.0\\.1:[0-9]+ that can cut her connections\n"
      # The cut in the middle of the chat: the loss and the return, then every message sent
      # meanwhile, once and in order (the demo checks each).
      "\nktdemo: cut alice's connections in the middle of the chat[^\n]*\nalice: \\* connection lost, reconnecting…\nalice: \\* back\n"
      "\nbob: \\[alice\\] Sending them now\\.\nbob: \\[alice\\] They are the final ones\\.\nbob: \\[alice\\] Did my last two messages reach you\\?\n"
      "\nktdemo: every message sent across the cut arrived once, in order \\(3 of alice's, 2 of bob's\\)\n"
      # The cut in the middle of the file: lost, back, and the file whole.
      "\nktdemo: alice's connections will be cut when half of figures\\.bin has passed[^\n]*\n(.*\n)?alice: \\* connection lost, reconnecting…\n(.*\n)?alice: \\* back\n(.*\n)?ktdemo: figures\\.bin arrived whole across the cut\n"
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
