# The Python interpreter of the tests and benchmarks: CLUSTER_PYTHON runs a script, CLUSTER_PYTHON_PATH
# is the ENVIRONMENT_MODIFICATION entry that test needs (empty when none).
#
# A version manager's shim (pyenv's python3 is a shell script that runs several more) costs a second or
# more of CPU at every start, several on a busy machine, and every Python test starts through it. The tests
# run the interpreter the shim resolves to instead, with that interpreter's folder first on PATH, as the
# shim puts it, so that the programs a test starts by name find the same Python.
if(NOT DEFINED CLUSTER_PYTHON)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _resolved OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  set(CLUSTER_PYTHON ${Python3_EXECUTABLE})
  set(CLUSTER_PYTHON_PATH "")
  if(_rc EQUAL 0 AND EXISTS "${_resolved}")
    file(REAL_PATH "${Python3_EXECUTABLE}" _found)
    file(REAL_PATH "${_resolved}" _real)
    if(NOT _found STREQUAL _real)
      set(CLUSTER_PYTHON ${_resolved})
      get_filename_component(_dir "${_resolved}" DIRECTORY)
      set(CLUSTER_PYTHON_PATH "PATH=path_list_prepend:${_dir}")
    endif()
  endif()
endif()
