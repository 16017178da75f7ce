// Opening an existing bigWig file for reading: header, zoom headers, summary
// and chromosome list. Every field read from the file is checked against the
// file's size before it sizes an allocation or a read.
#pragma once
#include "bigwig/bigwig.h"

namespace bw {
// A read-only handle, or NULL (with a message) when the file is not a
// readable bigWig file.
bigwig_file* open_for_reading(const char* fname);
}  // namespace bw
