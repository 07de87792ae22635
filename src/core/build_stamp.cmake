# Writes the build stamp (commit, dirty flag, build time) from git into OUTPUT, touching the
# file only when its content changes so that an unchanged checkout recompiles nothing.
# The build time is the commit's committer time, which keeps a build reproducible.
# Inputs: SOURCE_DIR, TEMPLATE, OUTPUT.

set(_commit "")
set(_epoch "")
set(_dirty true)
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse --verify HEAD
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    execute_process(COMMAND ${_git} -C ${SOURCE_DIR} log -1 --format=%ct HEAD
                    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # No optional locks: other work in the same checkout may hold the index at this moment.
    execute_process(COMMAND ${_git} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
                    OUTPUT_VARIABLE _status RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _status STREQUAL "")
      set(_dirty false)
    endif()
  endif()
endif()

string(TOLOWER "${_commit}" _commit)
string(LENGTH "${_commit}" _commit_length)
if(NOT _commit MATCHES "^[0-9a-f]+$" OR NOT _commit_length EQUAL 40)
  # Not a git checkout: an all-zero commit, marked dirty since its source is unknown.
  string(REPEAT "0" 40 _commit)
  set(_dirty true)
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    set(_epoch 0)
  endif()
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the current time when it is set.
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
string(TIMESTAMP _digits "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP STAMP_BUILT_AT "%Y-%m-%dT%H:%M:%SZ" UTC)
set(STAMP_COMMIT "${_commit}")
set(STAMP_BUILD_ID "${_digits}-${_commit}")
set(STAMP_DIRTY ${_dirty})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
