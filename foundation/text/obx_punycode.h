// Punycode (RFC 3492) and the conversion of whole host names between their
// UTF-16 form and the ASCII form with "xn--" labels. The socket layer
// converts before resolving; the state files and the protocol convert
// received host names back. No name preparation (case folding,
// normalisation) takes place. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

enum TPunycodeStatus : int32_t {
  punycode_success = 0,
  punycode_bad_input = 1,   // input that is not valid for the direction
  punycode_big_output = 2,  // the output does not fit the buffer
  punycode_overflow = 3,    // the input needs wider integers
};

// Encodes input_count UTF-16 units (each unit taken as one code point, so a
// surrogate pair is two) into Punycode. output_length gives the buffer's
// capacity and receives the length written. With a null output the routine
// only measures: output_length receives the length needed (its value going
// in is ignored). case_flags (nullable, one per unit) upper-cases the basic
// letters and the last digit of a non-basic point's delta.
TPunycodeStatus PunycodeEncode(int32_t input_count, const char16_t* input, int32_t& output_length,
                               char* output, const uint8_t* case_flags);

// Decodes input_length bytes of Punycode into UTF-16 units. output_count
// gives the capacity in units and receives the count written; a null output
// only measures. A decoded code point above U+FFFF is bad input. case_flags
// (nullable, room for the capacity) receives for each unit whether it was
// written in upper case.
TPunycodeStatus PunycodeDecode(int32_t input_length, const char* input, int32_t& output_count,
                               char16_t* output, uint8_t* case_flags);

// The new bias of RFC 3492 section 6.1.
uint32_t PunycodeAdapt(uint32_t delta, uint32_t num_points, bool first_time);

// The host's labels in ASCII form: a label with every unit below 0x80 is
// narrowed as it is, any other becomes "xn--" + its Punycode (or its low
// bytes if it cannot be encoded). Dots, empty labels included, stay.
std::string HostToAscii(const std::u16string& host);

// The host's labels in UTF-16: a label longer than 4 bytes that starts with
// "xn--" (lower case) is decoded; any other label, and one that does not
// decode, is widened byte by byte. Never raises.
std::u16string HostToUnicode(const std::string& host);
