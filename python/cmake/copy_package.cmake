# cmake -DSRC=<python/tavix> -DDST=<build>/python -P copy_package.cmake
# Copies the pure-Python package (and its data files) into the build tree.
file(COPY ${SRC} DESTINATION ${DST}
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.pyc" EXCLUDE)
# uPlot's browser build, which the report inlines, travels with the package
# when npm has put it into the checkout (scripts/npm_deps.sh)
if(DEFINED UPLOT AND EXISTS "${UPLOT}/uPlot.iife.min.js" AND EXISTS "${UPLOT}/uPlot.min.css")
  file(COPY "${UPLOT}/uPlot.iife.min.js" "${UPLOT}/uPlot.min.css" "${UPLOT}/../LICENSE"
    DESTINATION ${DST}/tavix/_vendor/uplot)
endif()
