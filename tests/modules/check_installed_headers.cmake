# Installs the build into PREFIX and compiles SOURCE, a module, against the
# installed headers alone.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${PREFIX}/include/vesk ${SOURCE}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "the module does not compile against the installed headers")
endif()
