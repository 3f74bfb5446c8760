# cmake -DSRC=<python/tavix> -DDST=<build>/python -P copy_package.cmake
# Copies the pure-Python package (and its data files) into the build tree.
file(COPY ${SRC} DESTINATION ${DST}
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.pyc" EXCLUDE)
