# The layers as drawn in docs/architecture.md: a folder includes only what
# lies below it. Run by CTest: cmake -DSOURCE_DIR=... -P tests/layers.cmake
set(below_platform "app/|cli/|jobs/|loader/|sim/|image/|records/")
set(rules
  "platform:${below_platform}"
  "loader:app/|cli/|jobs/|sim/|records/"
  "jobs:app/|cli/|sim/|records/"
  "sim:app/|cli/|jobs/|loader/|records/")
set(failures "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})")
    foreach(line ${includes})
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(APPEND failures "\n  ${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "a layer includes what lies above it:${failures}")
endif()
