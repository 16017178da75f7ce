/*
 * Scans a BAM file into chunks of columns, with one growing set of columns per thread slot.
 * on_record filters a record, places it, matches it against the regions and then appends one value
 * to each wanted column of its slot. merge_batch moves the filled slots into the table as chunks,
 * or stops the scan when the record limit would be passed. column_choice settles beforehand which
 * columns exist, and the parts of a record to read and the room to reserve follow from it. Since
 * slots share no columns, on_record takes no lock.
 */
#include "extract/record_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "extract/seq_qual_columns.h"
#include "reader/records/sam_flags.h"

column_choice::column_choice(const record_read_options& options) {
  // A negative mask selects nothing; taken as bits, -1 would select every column.
  const int mask = options.field_mask < 0 ? 0 : options.field_mask;
  auto wanted = [mask](int bit) { return (mask & bit) != 0; };
  qname = wanted(field_qname);
  flag = wanted(field_flag);
  rname = wanted(field_rname);
  strand = wanted(field_strand);
  pos = wanted(field_pos);
  qwidth = wanted(field_qwidth);
  mapq = wanted(field_mapq);
  cigar = wanted(field_cigar);
  mrnm = wanted(field_mrnm);
  mpos = wanted(field_mpos);
  isize = wanted(field_isize);
  seq = wanted(field_seq) && options.include_seq;
  qual = wanted(field_qual) && options.include_qual;
  // Follows from seq, not from the option alone, so a column left out is never marked compact.
  compact_seq = seq && options.compact_seq_qual;
  compact_qual = qual && options.compact_seq_qual;
  which_label = options.include_which_label;
  regions = !options.regions.empty();
  peer_values = wanted(field_peer_values);
}

// Empties the columns for the next batch; tags keeps its length, because on_record indexes it by
// tag.
void record_columns::reset() {
  for (string_pool* pool : {&qname, &cigar, &seq, &qual, &which_label}) pool->clear();
  for (std::vector<int32_t>* v : {&flag, &rname, &pos, &strand, &qwidth, &mapq, &mrnm, &mpos, &isize})
    v->clear();
  for (tag_column& column : tags) column.reset();
  count = 0;
}

namespace {

constexpr int32_t pos_missing = INT32_MAX;  // a stored pos that means "none"
constexpr int32_t strand_plus = 0, strand_minus = 1, strand_none = 2;
constexpr int32_t strand_missing = -1;  // NA in the strand factor
// Records of at most this many bytes are not worth an estimate.
constexpr uint64_t small_range_bytes = 255;
constexpr uint64_t bytes_per_record_estimate = 128;

// A slot's columns and scratch, in a block of its own so that two slots'
// growing counters never share a cache line.
struct alignas(64) slot_state {
  record_columns columns;
  // Set at the slot's first passing record of a batch and cleared by merge_batch, so a slot that
  // passes none reserves nothing.
  bool reserved = false;
  std::vector<tag_value> values;
  std::string label;
  std::string cigar_text;
};

template <class T>
bool wanted_and(bool wanted, std::vector<T>& v, uint64_t n) {
  if (wanted) v.reserve(n);
  return wanted;
}

// Room for about as many records as the slot's range holds bytes / 128.
// The byte buffers of sequences and qualities get room for the most the
// range can hold (a record stores its sequence in more bytes than its
// length): memory that is reserved but never written costs no pages, and
// buffers that never grow are never copied.
void reserve_slot(slot_state& slot, const column_choice& f, uint64_t range_bytes) {
  // 64000 bytes give room for 500 records, 256 for 2, and 255 or fewer for 1.
  const uint64_t n =
      range_bytes <= small_range_bytes ? 1 : range_bytes / bytes_per_record_estimate;
  // A base takes half a byte of sequence and one of quality, 1.5 in all, so 3000 bytes hold at
  // most 2000 bases.
  const uint64_t sequence_bytes = range_bytes * 2 / 3;
  record_columns& c = slot.columns;
  wanted_and(f.flag, c.flag, n);
  wanted_and(f.rname, c.rname, n);
  wanted_and(f.pos, c.pos, n);
  wanted_and(f.strand, c.strand, n);
  wanted_and(f.qwidth, c.qwidth, n);
  wanted_and(f.mapq, c.mapq, n);
  wanted_and(f.mrnm, c.mrnm, n);
  wanted_and(f.mpos, c.mpos, n);
  wanted_and(f.isize, c.isize, n);
  if (f.qname) c.qname.reserve(n, n * 32);
  if (f.cigar) c.cigar.reserve(n, n * 8);
  if (f.seq) c.seq.reserve(n, f.compact_seq ? sequence_bytes / 2 + n : sequence_bytes);
  if (f.qual) c.qual.reserve(n, sequence_bytes);
  if (f.which_label) c.which_label.reserve(n, 0);
  for (tag_column& column : c.tags) column.reserve(n);
}

void append_cigar_text(string_pool& pool, bam_record& view, std::string& text) {
  text.clear();
  const uint32_t n = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (ops == nullptr || n == 0) {
    // An empty entry keeps this column in step with the others, which also get one per record.
    pool.append(nullptr, 0);
    return;
  }
  char digits[16];
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, ops + i, sizeof word);  // CG data need not be aligned
    uint32_t length = word >> 4;
    int d = 0;
    // Digits come out last first and are pushed in reverse; the word 1200 is length 75 with
    // operation 0 and gives 75M. A length of 0 still writes one digit.
    do {
      digits[d++] = char('0' + length % 10);
      length /= 10;
    } while (length);
    while (d) text.push_back(digits[--d]);
    const uint32_t op = word & 0xF;
    text.push_back(op < 9 ? cigar_op_codes[op] : '?');
  }
  pool.append(text.data(), text.size());
}

// Query bases the CIGAR covers (M, I, S, = and X), as scanBam()'s qwidth.
int32_t cigar_query_width(bam_record& view) {
  const uint32_t n = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (ops == nullptr) return 0;
  // Summed in 64 bits, since a few 28-bit lengths can pass the 32-bit range; 5S90M2D5I gives 5 +
  // 90 + 5 = 100.
  int64_t width = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, ops + i, sizeof word);  // CG data need not be aligned
    switch (word & 0xF) {
      case 0: case 1: case 4: case 7: case 8: width += word >> 4; break;
      default: break;
    }
  }
  return width > INT32_MAX ? na_integer : int32_t(width);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The parts of each record the table takes from it; the CIGAR always (query
// widths, regions and the peers' values follow from it).
unsigned record_fields_read(const record_read_options& options, const column_choice& fields) {
  unsigned read = record_fields::cigar;
  if (fields.qname) read |= record_fields::name;
  if (fields.seq) read |= record_fields::sequence;
  if (fields.qual) read |= record_fields::qualities;
  if (!options.tags.empty()) read |= record_fields::tags | record_fields::md_nm;
  return read;
}

bool read_records(const scan_request& request, const record_read_options& options,
                  const column_choice& fields, record_table& table, call_status& status) {
  const auto started = std::chrono::steady_clock::now();
  strand_regions regions;
  // Built before the scan opens, so regions that cannot be built fail the call without a scan.
  if (fields.regions && !regions.build(options.regions, status)) return false;

  bool over_limit = false;
  bam_scan scan(request, status);
  scan.set_fields(record_fields_read(options, fields));
  if (!scan.open()) return false;
  table.ref_names = scan.ref_names();
  table.ref_lengths = scan.ref_lengths();
  if (fields.regions && !check_which_seqlevels(options.regions, table.ref_names, status))
    return false;

  const std::vector<std::string>& names = table.ref_names;
  const int64_t n_refs = int64_t(names.size());
  const std::vector<std::string>& tags = options.tags;
  const record_filter filter = scan.filter();
  const bool need_reference = fields.rname || fields.pos || fields.regions;
  static const std::string no_region_label = "*";

  table.threads = scan.threads();
  std::vector<slot_state> slots(scan.threads());
  // on_record indexes tags without a check, so each slot needs one column per tag from the start,
  // and again after its columns are moved away.
  for (slot_state& slot : slots) slot.columns.tags.assign(tags.size(), tag_column());
  bam_reader& reader = scan.reader();

  auto on_record = [&](unsigned s, bam_record& view) {
    slot_state& slot = slots[s];
    const bam_core& core = *view.core;
    if (!filter.passes(core)) return;
    if (!slot.reserved) {
      slot.reserved = true;
      reserve_slot(slot, fields, reader.slot_bytes(s));
    }

    // A record with the unmapped flag counts as unmapped even when it names a reference, as a read
    // placed beside its mate does.
    const bool unmapped = core.refID < 0 || (core.flag & flag_unmapped);
    if (unmapped && !options.include_unmapped) return;
    int32_t ref_id = -1;
    int32_t position = na_integer;
    if (!unmapped && core.refID < n_refs && need_reference) {
      ref_id = core.refID;
      // The missing marker is tested first because adding 1 to it would overflow.
      position = core.pos == pos_missing ? na_integer : core.pos + 1;
    } else if (unmapped && fields.peer_values && core.refID >= 0 && core.refID < n_refs) {
      ref_id = core.refID;  // placed beside its mate; the position stays missing
    }
    const std::string* label = &no_region_label;
    if (fields.regions) {
      // With regions given, unmapped records are dropped here even when include_unmapped let them
      // through above.
      if (unmapped || ref_id < 0) return;
      // Both ends are 1-based and inclusive: pos 99 with a span of 50 gives 100 to 149.
      const int64_t start = int64_t(core.pos) + 1;
      const int64_t end = start + view.reference_span() - 1;
      if (!find_which_region(regions.of_strand(core.flag & flag_reverse), names[ref_id], start,
                             end, slot.label))
        return;
      label = &slot.label;
    }

    record_columns& c = slot.columns;
    // No return may follow: from here on each wanted column gets one entry, and the count must
    // match their lengths.
    ++c.count;
    // l_read_name counts the closing NUL, which is left out; the test for 0 keeps the length from
    // going below zero.
    if (fields.qname) c.qname.append(view.read_name(), core.l_read_name ? core.l_read_name - 1 : 0);
    if (fields.flag) c.flag.push_back(core.flag);
    if (fields.rname) c.rname.push_back(ref_id);
    if (fields.pos) c.pos.push_back(position);
    const bool peer = fields.peer_values;
    const bool mate_unmapped = (core.flag & flag_mate_unmapped) != 0;
    const bool has_mate_ref = core.next_refID >= 0 && core.next_refID < n_refs;
    if (fields.strand)
      c.strand.push_back(unmapped ? (peer ? strand_missing : strand_none)
                                  : (core.flag & flag_reverse) ? strand_minus : strand_plus);
    if (fields.qwidth) {
      // Without peer_values this is the stored sequence length, which is 0 for a record without
      // bases; with it the width comes from the CIGAR.
      if (!peer) c.qwidth.push_back(int32_t(core.l_seq));  // a copy: the core is packed
      else c.qwidth.push_back(unmapped ? na_integer : cigar_query_width(view));
    }
    if (fields.mapq) c.mapq.push_back(peer && unmapped ? na_integer : int32_t(core.mapq));
    if (fields.cigar) append_cigar_text(c.cigar, view, slot.cigar_text);
    if (fields.mrnm) c.mrnm.push_back(has_mate_ref ? core.next_refID : -1);
    if (fields.mpos) {
      // next_pos is 0-based, so 0 gives 1 and -1 is missing; the upper bound keeps the addition
      // from overflowing.
      const bool known = core.next_pos >= 0 && core.next_pos < pos_missing &&
                         !(peer && (mate_unmapped || !has_mate_ref));
      c.mpos.push_back(known ? core.next_pos + 1 : na_integer);
    }
    if (fields.isize)
      c.isize.push_back(peer && (unmapped || mate_unmapped) ? na_integer : int32_t(core.tlen));
    if (fields.seq) (fields.compact_seq ? append_compact_seq : append_direct_seq)(c.seq, view);
    if (fields.qual) (fields.compact_qual ? append_compact_qual : append_direct_qual)(c.qual, view);
    if (fields.which_label) c.which_label.append(label->data(), label->size());
    if (!tags.empty()) {
      read_tag_values(view, tags, slot.values);
      for (size_t t = 0; t < tags.size(); ++t) c.tags[t].add(slot.values[t]);
    }
  };

  auto merge_batch = [&] {
    const auto merge_started = std::chrono::steady_clock::now();
    uint64_t added = 0;
    for (const slot_state& slot : slots) added += slot.columns.count;
    // All slots are counted before any is moved, so a batch that would pass the limit is dropped
    // whole and the table keeps the earlier ones.
    if (table.count + added > options.max_records) over_limit = true;
    for (slot_state& slot : slots) {
      if (!over_limit && slot.columns.count != 0) {
        table.chunks.push_back(std::move(slot.columns));
        slot.columns = record_columns();
        slot.columns.tags.assign(tags.size(), tag_column());
      } else {
        slot.columns.reset();
      }
      // Lets the slot reserve again in the next batch, for the range it holds then.
      slot.reserved = false;
    }
    if (!over_limit) table.count += added;
    table.merge_seconds += seconds_since(merge_started);
    return !over_limit;  // false ends the loop
  };

  const bool finished = scan.run("BAM decompression failed while reading alignments", on_record,
                                 merge_batch);
  table.scan_seconds = seconds_since(started) - table.merge_seconds;
  // Tested before finished, so that a scan stopped by merge_batch is reported with this message
  // whatever run returned.
  if (over_limit) {
    status.fail("Result would exceed 2^31-1 records; restrict the query with `regions` or "
                "`filter`");
    return false;
  }
  return finished;
}
