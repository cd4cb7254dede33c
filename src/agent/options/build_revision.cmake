# Writes build_revision.h with the full commit id of the source tree, when the program is
# built (not when the build is configured). The file is rewritten only when the revision
# changed, so that an unchanged tree rebuilds nothing; its build date is the time it was
# written. Outside a git checkout the id is 40 zeros: the build line keeps its form.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build_revision.cmake
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  set(revision "0000000000000000000000000000000000000000")
endif()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  string(FIND "${old}" "\"${revision}\"" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)
file(WRITE ${OUTPUT}
     "// Written by build_revision.cmake when the program is built.\n"
     "#define RZ_BUILD_REVISION \"${revision}\"\n"
     "#define RZ_BUILD_DATE \"${date}\"\n")
