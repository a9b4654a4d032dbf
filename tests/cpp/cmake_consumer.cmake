# Installs the C++ package of a kelvane build into a fresh prefix, then
# builds and runs examples/cmake_consumer against it through find_package.
# The variables: KELVANE_BUILD, CONSUMER_SOURCE, WORK (emptied first),
# GENERATOR and CXX (as the kelvane build's).
file(REMOVE_RECURSE "${WORK}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(prefix "${WORK}/prefix")
run("${CMAKE_COMMAND}" --install "${KELVANE_BUILD}" --component cpp
    --prefix "${prefix}")
run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${WORK}/build"
    -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
# The package found is the one just installed, not the build tree's.
file(STRINGS "${WORK}/build/CMakeCache.txt" found REGEX "^kelvane_DIR:")
string(FIND "${found}" "=${prefix}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the consumer found kelvane elsewhere: ${found}")
endif()
run("${CMAKE_COMMAND}" --build "${WORK}/build")
run("${WORK}/build/consumer")
