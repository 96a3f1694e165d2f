# cmake -DKORVO_SOURCE_DIR=<repo> -DSCRATCH_DIR=<empty dir> -P git_sha_test.cmake
#
# A checkout yields its 40-digit HEAD (when the repository is one); a tree
# without git, and a tree nested inside another repository, yield "unknown".
include("${KORVO_SOURCE_DIR}/cmake/KorvoGitSha.cmake")

file(REMOVE_RECURSE "${SCRATCH_DIR}")
file(MAKE_DIRECTORY "${SCRATCH_DIR}/plain")
korvo_detect_git_sha("${SCRATCH_DIR}/plain" sha)
if(NOT sha STREQUAL "unknown")
  message(FATAL_ERROR "outside a checkout: expected unknown, got '${sha}'")
endif()

find_package(Git QUIET)
if(NOT GIT_FOUND)
  return()
endif()
set(repo "${SCRATCH_DIR}/repo")
file(MAKE_DIRECTORY "${repo}/vendored")
file(WRITE "${repo}/file.txt" "x\n")
foreach(args
    "init;-q"
    "-c;user.name=t;-c;user.email=t@t;add;file.txt"
    "-c;user.name=t;-c;user.email=t@t;commit;-q;-m;one")
  execute_process(COMMAND "${GIT_EXECUTABLE}" ${args} WORKING_DIRECTORY "${repo}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${args} failed")
  endif()
endforeach()
execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${repo}"
                OUTPUT_VARIABLE expected OUTPUT_STRIP_TRAILING_WHITESPACE)

korvo_detect_git_sha("${repo}" sha)
if(NOT sha STREQUAL expected)
  message(FATAL_ERROR "checkout: expected ${expected}, got '${sha}'")
endif()
if(NOT sha_DEPENDS)
  message(FATAL_ERROR "checkout: no files to watch for a moved HEAD")
endif()

korvo_detect_git_sha("${repo}/vendored" sha)
if(NOT sha STREQUAL "unknown")
  message(FATAL_ERROR "nested tree: expected unknown, got '${sha}'")
endif()
