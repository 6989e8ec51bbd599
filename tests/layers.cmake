# The layers as drawn in docs/architecture.md: a folder includes only what
# lies below it. Run by CTest: cmake -DSOURCE_DIR=... -P tests/layers.cmake
# Each folder, and the folders it must not include. From the bottom: the
# platform; the loader protocol and the job core on it; beside them the
# settings model, the image readers (which know the loader's banks), the
# records and the simulated target; the report over the records;
# the production core (run/) on all of those; the live status (live/) on
# the production core and the report's HTML escaping; and the two front ends, which never include each
# other.
cmake_policy(SET CMP0057 NEW)
set(rules
  "platform:app/|cli/|run/|jobs/|loader/|sim/|image/|records/|config/|report/|live/"
  "loader:app/|cli/|run/|jobs/|sim/|image/|records/|config/|report/|live/"
  "jobs:app/|cli/|run/|sim/|image/|records/|config/|report/|live/"
  "config:app/|cli/|run/|jobs/|loader/|sim/|image/|records/|report/|live/"
  "image:app/|cli/|run/|jobs/|sim/|records/|config/|report/|live/"
  "records:app/|cli/|run/|loader/|sim/|image/|report/|live/"
  "sim:app/|cli/|run/|jobs/|loader/|image/|records/|config/|report/|live/"
  "run:app/|cli/|sim/|live/"
  "app:cli/"
  "cli:app/"
  "report:app/|cli/|run/|loader/|sim/|image/|config/|live/"
  "live:app/|cli/|sim/")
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

# No two units (a .h and its .cpp) include each other: a unit that needs
# another's work calls it, and the other tells it back through an observer
# or a hook, never by including the first.
set(edges "")
foreach(folder platform loader jobs config image records report sim run live app cli)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source ${sources})
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
    string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${name}")
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/[^\"]+\\.h\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\\.h\".*$" "\\1" other "${line}")
      if(NOT other STREQUAL unit)
        list(APPEND edges "${unit}>${other}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES edges)
set(circles "")
foreach(edge ${edges})
  string(REPLACE ">" ";" ends "${edge}")
  list(GET ends 0 from)
  list(GET ends 1 to)
  if("${to}>${from}" IN_LIST edges AND from STRLESS to)
    string(APPEND circles "\n  ${from} <-> ${to}")
  endif()
endforeach()
if(circles)
  message(FATAL_ERROR "units that include each other:${circles}")
endif()
