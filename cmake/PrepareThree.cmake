# SPDX-License-Identifier: Apache-2.0
# Installs three.js from the committed lock file (server/web/three) with npm
# and copies the files the 3-D view loads into ASSETS, their imports pointed
# at the server's /assets/ path (the pages use no import map: the content
# security policy allows no inline script). Without npm, or when the
# install fails, ASSETS is left empty and the 3-D page says it is
# unavailable; the server builds either way.
# Inputs: NPM (may be empty), SOURCE (the lock's directory), WORK, ASSETS, STAMP.
file(REMOVE_RECURSE "${ASSETS}")
file(MAKE_DIRECTORY "${ASSETS}" "${WORK}")
set(ok FALSE)
if(NPM)
  configure_file("${SOURCE}/package.json" "${WORK}/package.json" COPYONLY)
  configure_file("${SOURCE}/package-lock.json" "${WORK}/package-lock.json" COPYONLY)
  # The registry is asked only for what the npm cache does not hold yet.
  execute_process(COMMAND "${NPM}" ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                  TIMEOUT 300)
  set(three "${WORK}/node_modules/three")
  if(rc EQUAL 0 AND EXISTS "${three}/build/three.module.js")
    set(ok TRUE)
  else()
    message(WARNING "three.js could not be installed from the lock file (${rc}): "
                    "the web view's 3-D page will say it is unavailable.\n${out}")
  endif()
else()
  message(WARNING "npm not found: the web view's 3-D page will say it is unavailable")
endif()
if(ok)
  file(READ "${three}/build/three.core.js" core)
  file(WRITE "${ASSETS}/three.core.js" "${core}")
  file(READ "${three}/build/three.module.js" module)
  string(REPLACE "from './three.core.js'" "from \"/assets/three.core.js\"" module "${module}")
  file(WRITE "${ASSETS}/three.module.js" "${module}")
  file(READ "${three}/examples/jsm/controls/OrbitControls.js" controls)
  string(REPLACE "from 'three'" "from \"/assets/three.module.js\"" controls "${controls}")
  file(WRITE "${ASSETS}/OrbitControls.js" "${controls}")
  file(READ "${three}/LICENSE" license)
  file(WRITE "${ASSETS}/three.LICENSE.txt" "${license}")
  foreach(f three.module.js OrbitControls.js)
    file(READ "${ASSETS}/${f}" text)
    # An import left relative or bare would not load (a comment may name one).
    string(REGEX MATCH "\n(} |import [^\n]* )from '[^']*'" stray "${text}")
    if(stray)
      message(FATAL_ERROR "${f} still imports ${stray}: a three.js update changed its imports")
    endif()
  endforeach()
endif()
file(WRITE "${STAMP}" "three.js: ${ok}\n")
