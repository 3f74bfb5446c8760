# cmake -DSRC=<source dir> -DBIN=<build dir> -DVERSION=<project version>
#       [-DCPP=ON] [-DPY_INSTALL_DIR=<package folder under the prefix>] -P build_info.cmake
# Writes the version and commit of this build, worked out from `git describe`
# at every build (a file is rewritten only when its text changes, so an
# unchanged commit rebuilds nothing):
#   BIN/generated/build_info.cpp          the program's and library's
#   BIN/python/tavix/_build_info.py       the build tree's Python package
#   BIN/generated/installed/_build_info.py the same for an installed package
# Version: a tag vX.Y on the commit gives X.Y; N commits after it X.Y.postN;
# without a tag the project version; a local part +g<commit> when not exactly
# on a tag, ".dirty" for uncommitted changes (PEP 440). Outside a git checkout:
# the project version, commit unknown.
set(version "${VERSION}")
set(commit "")
find_program(GIT git)
if(GIT AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT}" -C "${SRC}" describe --tags --long --always --match "v[0-9]*"
                  OUTPUT_VARIABLE desc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc1)
  # uncommitted changes to tracked files; without the index lock that
  # `describe --dirty` takes, which would get in the way of a commit made
  # while the build runs
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_OPTIONAL_LOCKS=0
                          "${GIT}" -C "${SRC}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(changes)
    set(desc "${desc}-dirty")
  endif()
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc2)
  if(rc1 EQUAL 0 AND rc2 EQUAL 0 AND head)
    set(dirty "")
    if(desc MATCHES "-dirty$")
      set(dirty ".dirty")
      string(REGEX REPLACE "-dirty$" "" desc "${desc}")
    endif()
    set(commit "${head}")
    if(dirty)
      set(commit "${head}-dirty")
    endif()
    if(desc MATCHES "^v([0-9][^-]*)-([0-9]+)-g([0-9a-f]+)$")
      set(tag "${CMAKE_MATCH_1}")
      set(distance "${CMAKE_MATCH_2}")
      set(short "${CMAKE_MATCH_3}")
      if(distance EQUAL 0)
        set(version "${tag}")
        if(dirty)
          set(version "${tag}+g${short}${dirty}")
        endif()
      else()
        set(version "${tag}.post${distance}+g${short}${dirty}")
      endif()
    else()
      string(SUBSTRING "${head}" 0 7 short)
      set(version "${VERSION}+g${short}${dirty}")
    endif()
  endif()
endif()

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

if(CPP)
write_if_changed("${BIN}/generated/build_info.cpp"
"// Written by cmake/build_info.cmake at every build.
#include \"app/build_info.hpp\"

namespace tavix {
const char* buildVersion() { return \"${version}\"; }
const char* buildCommit() { return \"${commit}\"; }
}  // namespace tavix
")
endif()
if(NOT PY_INSTALL_DIR)
  return()
endif()

if(commit)
  set(py_commit "\"${commit}\"")
else()
  set(py_commit "None")
endif()
set(py_head "# Written by cmake/build_info.cmake: the version and commit of this build and
# where its program is (an absolute path, or relative to this folder).
VERSION = \"${version}\"
COMMIT = ${py_commit}
")
write_if_changed("${BIN}/python/tavix/_build_info.py"
  "${py_head}PROGRAM = \"${BIN}/app/tavix_05b\"\n")
# installed: the package in PREFIX/PY_INSTALL_DIR/tavix, the program in PREFIX/bin
file(RELATIVE_PATH rel "/prefix/${PY_INSTALL_DIR}/tavix" "/prefix/bin/tavix_05b")
write_if_changed("${BIN}/generated/installed/_build_info.py" "${py_head}PROGRAM = \"${rel}\"\n")
