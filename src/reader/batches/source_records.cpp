// Records from a decoder other than BGZF (record_source.h). They land in the
// same buffer as inflated records, so the split into slots, the checks and
// the messages are the same whatever the records came from.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "reader/batches/bam_reader.h"

int bam_reader::open(std::unique_ptr<record_source> records, unsigned n_threads) {
  unsigned max_threads = unsigned(omp_get_max_threads());
  threads = n_threads > max_threads ? max_threads : n_threads;
  if (threads < 1) threads = 1;
  close();
  if (!records) return -1;
  stream.configure(threads, std::string(), pass_bytes(), fill_bytes(), max_decompress);
  source = std::move(records);
  ref_names = source->reference_names();
  ref_lengths = source->reference_lengths();
  n_ref = uint32_t(ref_names.size());
  file_size = source->total_bytes();
  header_findings = reference_list_findings(ref_names, ref_lengths);
  header_magic = new char[9]();
  std::memcpy(header_magic, "BAM\1", 4);
  header_complete = true;
  return 0;
}

uint64_t bam_reader::decompress(uint64_t target) {
  if (!source) {
    const bgzf_stream::record_walk walk{n_ref, header_complete ? &ref_lengths : nullptr,
                                        ranges.empty()};
    return stream.inflate(target, walk);
  }
  stream.keep_unread();
  // A decoder's fill does not grow with the thread count: htslib already
  // holds a queue of decoded containers per thread, and a larger fill only
  // adds its copy (and the copy's copy into dec_buf) to the peak memory.
  target = std::min({target, max_decompress, source_fill_bytes});
  if (stream.dec_end >= target) return 0;
  return take_source_records(target);
}

// Appends the source's next records behind the bytes kept at the front of
// stream.dec_buf (decompress has moved them there); returns the bytes added, 0 at
// the end of the records or on a failure (source_failed; the source has
// said why in the log it was opened with, the reader's own).
uint64_t bam_reader::take_source_records(uint64_t target) {
  if (source_finished || source_failed) return 0;
  const uint64_t rem = stream.dec_end;
  source_records.clear();
  const record_source::fill_result r = source->next_records(source_records, target - rem);
  if (r == record_source::fill_result::failed) {
    source_failed = true;
    return 0;
  }
  if (r == record_source::fill_result::finished || source_records.empty()) {
    source_finished = true;
    return 0;
  }
  const uint64_t added = source_records.size();
  if (stream.dec_cap < rem + added + 1 && !resize_buffer(stream.dec_buf, stream.dec_cap, rem + added)) {
    say("Could not allocate memory for BAM decompression\n");
    source_failed = true;
    return 0;
  }
  std::memcpy(stream.dec_buf + rem, source_records.data(), added);
  stream.dec_end = rem + added;
  return added;
}
