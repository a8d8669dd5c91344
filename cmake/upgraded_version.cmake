# Writes OUT, a header defining UPGRADED_VERSION: VERSION (the project version), followed by
# `git describe` in parentheses when SRC is the top of a git checkout. A source tree without its
# own .git (a release tarball, even one unpacked inside another checkout) gets VERSION alone.
# Run at every build; OUT changes only when the text does, so nothing is rebuilt for nothing.
# usage: cmake -DSRC=DIR -DOUT=FILE -DVERSION=X.Y.Z -P upgraded_version.cmake
set(text "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(src "${SRC}" REALPATH)
    if(top STREQUAL src)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" describe --tags --always --dirty
                      OUTPUT_VARIABLE described RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND NOT described STREQUAL "")
        set(text "${VERSION} (${described})")
      endif()
    endif()
  endif()
endif()
file(WRITE "${OUT}.tmp" "#pragma once\n#define UPGRADED_VERSION \"${text}\"\n")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
