# Writes OUT, a C++ source holding the bytes of the three built-in sound
# files of SOUND_DIR as constant arrays (see audio/wave/obx_zuv_builtin_sounds.h).
# Run as: cmake -DOUT=<file.cpp> -DSOUND_DIR=<dir> -P embed_sounds.cmake
set(text "// Made at build time from audio/wave/sounds/*.wav; do not edit.\n")
string(APPEND text "#include <cstdint>\n\n")
foreach(pair "kBuiltinCourtesyWav=builtin_courtesy.wav" "kBuiltinBeginWav=builtin_begin.wav"
             "kBuiltinAlertWav=builtin_alert.wav")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${SOUND_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "extern const uint8_t ${name}[] = {${bytes}};\n")
  string(APPEND text "extern const int32_t ${name}Size = ${size};\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
