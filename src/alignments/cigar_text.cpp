/*
 * Turns a record's packed CIGAR words into text in one pass, flagging nonstandard operations on
 * the way, then takes the reference span from a separate sum over the same words.
 */
#include "alignments/cigar_text.h"

#include <cstring>

#include "reader/records/cigar_lengths.h"
#include "reader/records/little_endian.h"
#include "reader/records/record_view.h"

namespace {
constexpr uint32_t last_known_op = 8;

// Writes `value` in decimal at the end of `text`.
void append_decimal(std::string& text, uint32_t value) {
  char digits[10];
  int n = 0;
  // Runs once even for 0, so a zero length still yields a digit; digits come out lowest first.
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) text.push_back(digits[--n]);
}
}  // namespace

cigar_summary write_cigar_text(const uint32_t* ops, uint32_t n_ops, std::string& text) {
  cigar_summary summary;
  text.clear();
  const char* bytes = reinterpret_cast<const char*>(ops);
  for (uint32_t i = 0; i < n_ops; ++i) {
    // The words may sit at any byte offset of the decompressed buffer.
    const uint32_t word = load_u32(bytes + 4 * uint64_t(i));
    // For example, the word 0xA0 gives length 10 and code 0, written 10M.
    const uint32_t length = word >> 4;
    const uint32_t code = word & 0xF;
    append_decimal(text, length);
    if (code > last_known_op) {
      text.push_back('?');
      summary.nonstandard = true;
      // Codes 9 to 15 never reach the letter lookup below.
      continue;
    }
    text.push_back(cigar_op_codes[code]);
    if (length == 0) summary.nonstandard = true;
  }
  summary.reference_span = sum_cigar(bytes, n_ops).reference;
  return summary;
}
