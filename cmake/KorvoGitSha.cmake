# korvo_detect_git_sha(<source_dir> <out_var>)
#
# Sets <out_var> to the full 40-digit commit id of the git checkout whose top
# level is <source_dir>, or to "unknown" when <source_dir> is not the top of a
# checkout (an unpacked source archive, a tree copied without .git, or a tree
# vendored inside some other repository, whose commit would describe the wrong
# sources) or git is not installed.
#
# When a commit id is found, also sets <out_var>_DEPENDS to the files whose
# change means HEAD moved, so a caller can make CMake re-run configuration and
# the recorded id follows new commits.
function(korvo_detect_git_sha source_dir out_var)
  set(sha "unknown")
  set(depends "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                    WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE toplevel ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      file(REAL_PATH "${toplevel}" toplevel)
      file(REAL_PATH "${source_dir}" source_real)
      if(toplevel STREQUAL source_real)
        execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --verify -q HEAD
                        WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE rc
                        OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
          string(LENGTH "${head}" len)
          if(len EQUAL 40)
            set(sha "${head}")
            # HEAD itself, the branch it points to, and packed refs.
            foreach(ref HEAD packed-refs)
              execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path ${ref}
                              WORKING_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path
                              ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
              list(APPEND depends "${path}")
            endforeach()
            execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
                            WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE rc
                            OUTPUT_VARIABLE branch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(rc EQUAL 0)
              execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${branch}"
                              WORKING_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path
                              ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
              list(APPEND depends "${path}")
            endif()
            set(existing "")
            foreach(path IN LISTS depends)
              if(NOT IS_ABSOLUTE "${path}")
                set(path "${source_dir}/${path}")
              endif()
              if(EXISTS "${path}")
                list(APPEND existing "${path}")
              endif()
            endforeach()
            set(depends "${existing}")
          endif()
        endif()
      endif()
    endif()
  endif()
  set(${out_var} "${sha}" PARENT_SCOPE)
  set(${out_var}_DEPENDS "${depends}" PARENT_SCOPE)
endfunction()
