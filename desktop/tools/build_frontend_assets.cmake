# Builds the front end with npm and generates the asset table from its output, under a lock so that
# several build folders sharing this checkout never build the front end at the same time.
# Inputs: FRONTEND_DIR, GENERATOR, OUTPUT, FUNCTION.
if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
  message(FATAL_ERROR "The front end's packages are not installed (${FRONTEND_DIR}/node_modules is missing): run scripts/setup")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is not installed: run scripts/setup")
endif()

# Held until this script ends.
file(LOCK "${FRONTEND_DIR}/node_modules/.velmora-build.lock" TIMEOUT 900)
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE npm_result)
if(NOT npm_result EQUAL 0)
  message(FATAL_ERROR "The front-end build (npm run build in ${FRONTEND_DIR}) failed")
endif()
execute_process(COMMAND "${GENERATOR}" --input "${FRONTEND_DIR}/dist" --output "${OUTPUT}" --function "${FUNCTION}"
                RESULT_VARIABLE generator_result)
if(NOT generator_result EQUAL 0)
  message(FATAL_ERROR "Generating the asset table from ${FRONTEND_DIR}/dist failed")
endif()
