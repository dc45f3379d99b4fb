# The day a build's sources are from, year-month-day in UTC: SOURCE_DATE_EPOCH when the environment gives it, else
# the date of the last commit of `source_dir`, else today. Runs at configure time; also as a script
# (cmake -DSOURCE_DIR=... -P source_date.cmake) that prints the day.
function(pontra_source_date out_var source_dir)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    find_program(PONTRA_GIT git)
    if(PONTRA_GIT)
      execute_process(COMMAND ${PONTRA_GIT} -C ${source_dir} log -1 --format=%ct
        OUTPUT_VARIABLE commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
      if(NOT git_failed AND commit_epoch MATCHES "^[0-9]+$")
        # string(TIMESTAMP) reads SOURCE_DATE_EPOCH: the commit's second is handed to it for this one call.
        set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
        string(TIMESTAMP day "%Y-%m-%d" UTC)
        unset(ENV{SOURCE_DATE_EPOCH})
        set(${out_var} "${day}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  string(TIMESTAMP day "%Y-%m-%d" UTC)
  set(${out_var} "${day}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE_DIR)
  pontra_source_date(day "${SOURCE_DIR}")
  message("${day}")
endif()
