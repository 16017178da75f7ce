// What the reader tests see of bam_reader beyond its interface: the header
// parser called a second time, and the decompressed buffer of a fill.
#pragma once
#include "reader/bam_reader.h"

struct bam_reader_test_access {
  static int read_header(bam_reader& reader) { return reader.readHeader(); }
  static const char* decompressed(const bam_reader& reader) { return reader.dec_buf; }
  static uint64_t decompressed_end(const bam_reader& reader) { return reader.dec_end; }
};
