# The layers as drawn in docs/architecture.md: a folder includes only what
# lies below it. Run by CTest: cmake -DSOURCE_DIR=... -P tests/layers.cmake
# Each folder, and the folders it must not include. From the bottom: the
# platform; the loader protocol and the job core on it; beside them the
# settings model, the image readers (which know the loader's banks), the
# records and the simulated target;
# the production core (run/) on all of those; and the two front ends, which
# never include each other.
set(rules
  "platform:app/|cli/|run/|jobs/|loader/|sim/|image/|records/|config/"
  "loader:app/|cli/|run/|jobs/|sim/|image/|records/|config/"
  "jobs:app/|cli/|run/|sim/|image/|records/|config/"
  "config:app/|cli/|run/|jobs/|loader/|sim/|image/|records/"
  "image:app/|cli/|run/|jobs/|sim/|records/|config/"
  "records:app/|cli/|run/|loader/|sim/|image/"
  "sim:app/|cli/|run/|jobs/|loader/|image/|records/|config/"
  "run:app/|cli/|sim/"
  "app:cli/"
  "cli:app/")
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
