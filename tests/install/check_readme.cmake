# The README's "Using the library" shows examples/minimal/minimal.cpp exactly: the first
# ```cpp block of that section must equal the file.
#   cmake -DREADME=README.md -DSOURCE=examples/minimal/minimal.cpp -P check_readme.cmake
file(READ ${README} readme)
file(READ ${SOURCE} source)

# What follows the first `mark` in `text`, into `out`; fails naming `what` without one.
function(after text mark what out)
  string(FIND "${text}" "${mark}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README}: ${what}")
  endif()
  string(LENGTH "${mark}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

after("${readme}" "\n## Using the library\n" "no \"## Using the library\" section" section)
after("${section}" "\n```cpp\n" "no ```cpp block in \"Using the library\"" block)
string(FIND "${block}" "\n```\n" close)
if(close EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block of \"Using the library\" does not end")
endif()
math(EXPR close "${close} + 1")
string(SUBSTRING "${block}" 0 ${close} block)
if(NOT block STREQUAL source)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_block.cpp "${block}")
  message(FATAL_ERROR "README's code differs from ${SOURCE}; see\n"
          "  diff ${CMAKE_CURRENT_BINARY_DIR}/readme_block.cpp ${SOURCE}")
endif()
