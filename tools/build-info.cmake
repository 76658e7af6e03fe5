# Writes the Kel source that fills system/build/date and system/build/git (run at build time):
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P build-info.cmake
# In a git checkout, git holds the branch, the last tag (none without one), the commits since
# that tag (since the start without one), the commit's date and its hash. The file is rewritten
# only when that information changes, so that an unchanged checkout keeps its boot image; the
# build date is the time of that writing.
find_package(Git QUIET)
set(git_info "none")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  macro(git_out var)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN} WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE ${var} RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(${var} "")
    endif()
  endmacro()
  git_out(commit rev-parse HEAD)
  if(commit MATCHES "^[0-9a-f]+$")
    git_out(branch rev-parse --abbrev-ref HEAD)
    git_out(date log -1 --format=%cI)
    git_out(tag describe --tags --abbrev=0)
    if(tag STREQUAL "")
      set(tag_kel "none")
      git_out(ahead rev-list --count HEAD)
    else()
      set(tag_kel "#${tag}")
      git_out(ahead rev-list --count "${tag}..HEAD")
    endif()
    if(NOT ahead MATCHES "^[0-9]+$")
      set(ahead 0)
    endif()
    string(REPLACE "\"" "" branch "${branch}")
    set(git_info "make object! [branch: \"${branch}\" tag: ${tag_kel} ahead: ${ahead} date: ${date} commit: #${commit}]")
  endif()
endif()

set(key "; git: ${git_info}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  string(FIND "${old}" "${key}\n" at)
  if(at EQUAL 0)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}" "${key}
; What the build knows of itself (written by tools/build-info.cmake).
system/build/date: ${now}
system/build/git: ${git_info}
")
