# Runs `npm ci` in ui/ only when node_modules is missing or older than the lockfile, then touches STAMP.
# A new build folder thus never reinstalls packages another build folder (or the set-up) put in place.
set(lock ${UI_DIR}/package-lock.json)
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
file(TOUCH ${STAMP})
