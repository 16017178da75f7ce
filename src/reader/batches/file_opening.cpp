// Opening a BAM file: the end-of-file check, the header, the reference list
// and the reset.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "reader/batches/bam_reader.h"
#include "reader/bgzf/bgzf_block.h"
#include "reader/blocks/remote_location.h"
#include "reader/header/file_kind.h"
#include "reader/records/little_endian.h"

namespace {
constexpr uint64_t eof_block_size = 28;
constexpr uint64_t header_read_slack = 65536;

}  // namespace

bam_reader::~bam_reader() { close(); }

void bam_reader::close() {
  stream.close();
  ahead_waiting = false;
  carried_done.clear();
  pipeline.ahead_state.store(0);
  file_path.clear();
  delete[] header_magic;
  delete[] header_text;
  header_magic = header_text = nullptr;
  header_complete = false;
  l_text = n_ref = 0;
  file_size = 0;
  ref_names.clear();
  ref_lengths.clear();
  header_findings.clear();
  records_outside_header = 0;
  records_beyond_reference = 0;
  slot_cursor.clear();
  slot_end.clear();
  slot_messages.clear();
  slot_damage.clear();
  damaged_slot.clear();
  damage_reported = false;
  beyond_reference.clear();
  std::vector<uint64_t>().swap(record_starts);
  read_index.clear();
  std::vector<checked_starts>().swap(checked_records);
  checked_index.clear();
  slot_stop.clear();
  checked_stop.clear();
  pipeline.pending = false;
  slots_ready.store(0, std::memory_order_relaxed);
  std::vector<virtual_range>().swap(ranges);
  next_range = 0;
  range_started = false;
  source.reset();
  std::vector<char>().swap(source_records);
  source_finished = source_failed = false;
}

int bam_reader::open(const std::string& path, unsigned n_threads,
                     const std::vector<virtual_range>& wanted) {
  unsigned max_threads = unsigned(omp_get_max_threads());
  threads = n_threads > max_threads ? max_threads : n_threads;
  if (threads < 1) threads = 1;
  close();
  opened_decoded_kind = false;

  const std::string not_regular = not_regular_file_message(path);
  if (!not_regular.empty()) {
    say(not_regular + "\n");
    return -1;
  }
  stream.configure(threads, redacted_location(path), pass_bytes(), fill_bytes(), max_decompress);
  // The reading threads count in the call's budget: never more than its slots.
  if (!stream.blocks.open(path, std::min(read_slices, threads), map_file, remote)) return -1;
  file_path = path;
  file_size = stream.blocks.file_size();

  if (!looks_like_bam_start()) {
    close();
    return -1;
  }

  unsigned char tail[eof_block_size] = {0};
  const bool tail_ok =
      file_size >= eof_block_size &&
      stream.blocks.read_at(file_size - eof_block_size, eof_block_size, reinterpret_cast<char*>(tail)) &&
      block_signature_fault(tail) == nullptr;
  if (!tail_ok) {
    say("Error opening BAM - EOF bit corrupt. Perhaps this file is truncated?\n");
    close();
    return -1;
  }

  if (readHeader() == 0 && (wanted.empty() || start_ranges(wanted) == 0)) return 0;
  close();
  return -1;
}

// Refuses, with a line that says what the file seems to be, a file that is
// plainly not BAM (SAM text, CRAM, an index, ...); CRAM and SAM are refused
// without a line when the caller has a decoder for them. Files that may be BAM,
// damaged ones included, pass on to the end-of-file and header checks.
bool bam_reader::looks_like_bam_start() {
  const uint64_t n = file_size < file_sniff_bytes ? file_size : file_sniff_bytes;
  std::vector<unsigned char> head(n);
  const bool read = stream.blocks.read_at(0, n, reinterpret_cast<char*>(head.data()));
  const file_sniff sniff = file_kind_of(head.data(), read ? n : 0, file_size);
  if (defer_decoded_kinds && decoded_by_htslib(sniff)) {
    opened_decoded_kind = true;
    return false;
  }
  const std::string message = not_bam_message(sniff);
  if (message.empty()) return true;
  say(message + "\n");
  return false;
}

// Makes n bytes of the decompressed stream available for the header. Unlike
// a single decompression call, this keeps decompressing until the bytes are
// there or the stream has run dry, so a header longer than one pass still
// reads whole and a header cut short is reported as a failure before any
// buffer is sized from its damaged lengths.
bool bam_reader::header_bytes_available(uint64_t n) {
  while (stream.dec_end - stream.dec_pos < n) {
    if (decompress(n + header_read_slack) == 0) break;
  }
  return stream.dec_end - stream.dec_pos >= n;
}

bool bam_reader::read_header_bytes(char* destination, uint64_t n) {
  if (!header_bytes_available(n)) return false;
  if (n) std::memcpy(destination, stream.dec_buf + stream.dec_pos, n);
  stream.dec_pos += n;
  return true;
}

bool bam_reader::read_header_u32(uint32_t& value) {
  char bytes[4];
  if (!read_header_bytes(bytes, 4)) return false;
  value = load_u32(bytes);
  return true;
}

int bam_reader::readHeader() {
  if (header_magic) {
    say("Header is already read\n");
    return -1;
  }
  header_magic = new char[9]();
  if (!read_header_bytes(header_magic, 8) || std::memcmp(header_magic, "BAM\1", 4) != 0) {
    say("Invalid BAM magic string\n");
    delete[] header_magic;
    header_magic = nullptr;
    return -1;
  }
  l_text = load_u32(header_magic + 4);
  if (header_bytes_available(l_text)) header_text = new (std::nothrow) char[uint64_t(l_text) + 1]();
  if (!header_text || !read_header_bytes(header_text, l_text) || !read_header_u32(n_ref)) {
    say("BAM header ends before all of its fields\n");
    return -1;
  }
  std::string name;
  for (uint32_t i = 0; i < n_ref; ++i) {
    uint32_t l_name = 0, l_ref = 0;
    if (!read_header_u32(l_name) || !header_bytes_available(l_name)) break;
    name.resize(l_name);
    if (l_name && !read_header_bytes(&name[0], l_name)) break;
    if (!read_header_u32(l_ref)) break;
    ref_names.emplace_back(name.data(), l_name ? l_name - 1 : 0);
    ref_lengths.push_back(l_ref);
  }
  if (ref_names.size() != n_ref) {
    say("BAM header ends before all of its fields\n");
    return -1;
  }
  header_findings = reference_list_findings(ref_names, ref_lengths);
  header_complete = true;
  return 0;
}

int bam_reader::references(std::vector<std::string>& names, std::vector<uint32_t>& lengths) {
  if (!header_magic) {
    say("Header is not yet read\n");
    return -1;
  }
  // A header without references is valid: an unaligned file, all of whose
  // records are unmapped. The list is then empty.
  names = ref_names;
  lengths = ref_lengths;
  return int(n_ref);
}
