// Thin helpers over libsamplerate for the stream converter (NONE, LOW and
// HIGH quality) and the sound readers: freeing a converter state, its error
// texts, and filling and reading the library's SRC_DATA record. Any thread;
// no allocation.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <string>

// Deletes the converter and empties the variable; an empty variable does
// nothing.
void SrcDelete(SRC_STATE*& state);

// src_strerror of the code as a text; empty when the library has none.
std::string SrcErrorText(int32_t code);

// Fills data for one src_process call: input and output, their sizes in
// frames, the end-of-input flag and the ratio (output rate / input rate).
// 0, or 3 for a missing record.
int32_t src_set_data(SRC_DATA* data, const float* input, float* output, long inFrames,
                     long outFrames, bool endOfInput, double ratio);

// Reads back what the last src_process on data used and produced: 0, or 3
// for a missing record (the counts are then untouched).
int32_t src_get_data_counts(const SRC_DATA* data, long& inputFramesUsed,
                            long& outputFramesGenerated);
