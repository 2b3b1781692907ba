# Writes OUTPUT, a header that defines RAMCHECK_BUILD_ID, from the git commit
# of SOURCE_DIR; CMake runs it on every build:
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE [-DGIT_EXECUTABLE=GIT] -P build-id.cmake
# The identifier is the commit (12 hex digits) with "-dirty" when tracked
# files have changed, or "unknown" without git or when SOURCE_DIR is not the
# top of a git tree of its own (a release tarball unpacked inside another
# one). The file is rewritten only when the identifier changes, so the one
# source that includes it is compiled again only then.
set(id unknown)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(rc EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  if(rc EQUAL 0 AND top STREQUAL source)
    # No tag names: the commit alone says which build this is.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12 --exclude=*
                    OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND described MATCHES "^[0-9a-f]+(-dirty)?$")
      set(id ${described})
    endif()
  endif()
endif()

set(content "// Written by cmake/build-id.cmake on every build.\n#define RAMCHECK_BUILD_ID \"${id}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
