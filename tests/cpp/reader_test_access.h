// What the reader tests see of pbam_in beyond its interface: the header
// parser called a second time, and the decompressed buffer of a fill.
#pragma once
#include "reader/bam_reader.h"

struct pbam_in_test_access {
  static int read_header(pbam_in& reader) { return reader.readHeader(); }
  static const char* decompressed(const pbam_in& reader) { return reader.dec_buf; }
  static uint64_t decompressed_end(const pbam_in& reader) { return reader.dec_end; }
};
