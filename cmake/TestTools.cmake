# What the tests need from the machine. A test whose tool or Python module
# is missing is left out with a warning, or, under QUIBREL_REQUIRE_ALL_TESTS
# (set by scripts/test.sh), stops the configuration: a test run never passes
# by having less to run. `scripts/deps.sh test` installs everything.

# out = TRUE when found (a path, a result variable's value) is true; else
# out = FALSE with a warning, or a configuration error.
function(quibrel_need out found what tests)
  if(found)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(QUIBREL_REQUIRE_ALL_TESTS)
    message(FATAL_ERROR "${what} is missing, so ${tests} cannot run (QUIBREL_REQUIRE_ALL_TESTS): "
                        "scripts/deps.sh test installs it")
  endif()
  message(WARNING "${what} not found: ${tests} left out (scripts/deps.sh test installs it)")
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# out = TRUE when /usr/bin/python3 (what the Python-side tests run) imports
# every module named in ARGN.
function(quibrel_python_imports out)
  list(JOIN ARGN ", " modules)
  execute_process(COMMAND /usr/bin/python3 -c "import ${modules}" RESULT_VARIABLE status OUTPUT_QUIET
                  ERROR_VARIABLE error)
  if(status EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    string(REGEX REPLACE ".*\n([^\n]+)\n?$" "\\1" error "\n${error}")  # the exception's line
    message(STATUS "/usr/bin/python3 cannot import ${modules}: ${error}")
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
