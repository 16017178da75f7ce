#include "alignments/alignment_payload.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <new>

#include "alignments/cigar_text.h"
#include "extract/record_reader.h"
#include "extract/seq_qual_columns.h"
#include "call/thread_rule.h"
#include "reader/records/sam_flags.h"

namespace {
// The most compressed bytes one pass of the reader inflates, over all its
// threads. Up to 8 threads the reader's own pass (4 MB a thread) stays
// under it; beyond, the reader's buffers rather than the columns would make
// most of the call's memory (at 15 threads 290 MB of a 1 GB peak on a
// 2 M-record file, more than readGAlignments() takes), so each thread's
// share of the pass shrinks instead.
constexpr uint64_t alignment_pass_bytes = uint64_t(32) << 20;
constexpr int32_t unknown_position = INT32_MAX;
// A slot's first guess at its batch: one record per this many bytes.
constexpr uint64_t bytes_per_record_guess = 128;
constexpr uint64_t smallest_guessed_range = 255;

// Slot buffers are written by one thread each and sit in whole cache lines
// of their own, so neighbouring slots never share one.
struct alignas(64) slot_buffer {
  alignment_columns columns;
  std::string cigar_text;  // reused for every record of the slot
  std::vector<tag_value> tag_values;  // reused likewise
  bool out_of_memory = false;
};

double seconds_since(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// Raises the capacity of `list` to hold `size` entries, at least doubling it.
template <class List>
void grow_for(List& list, size_t size) {
  if (list.capacity() < size) list.reserve(std::max(2 * list.capacity(), size));
}

// The merged columns grow on the calling thread while the workers wait, and
// every doubling copies all the records so far. So they reserve, once, what
// the rest of the file will need at the rate of the data read so far, with
// a margin (`growth`: the factor from the size now to that). Reserved pages
// that are never written take no memory. An estimate too large for the
// system to reserve falls back to doubling.
template <class List>
void grow_for(List& list, size_t size, double growth) {
  if (list.capacity() >= size) return;
  try {
    grow_for(list, std::max(size, size_t(double(size) * growth)));
  } catch (const std::bad_alloc&) {
    grow_for(list, size);
  }
}

double expected_growth(const bam_reader& reader) {
  const uint64_t read = reader.compressed_position();
  if (read == 0 || read >= reader.file_length()) return 1.0;
  return 1.1 * double(reader.file_length()) / double(read);
}

template <class List>
void append_list(List& to, const List& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The batch's records in slot s, guessed from its byte range.
uint64_t guess_slot_records(const bam_reader& reader, unsigned s) {
  const uint64_t bytes = reader.slot_bytes(s);
  return bytes <= smallest_guessed_range ? 1 : bytes / bytes_per_record_guess;
}

void prepare_slot(alignment_columns& c, const alignment_fields& fields, uint64_t est) {
  c.clear();
  c.start.reserve(est);
  c.cigar.reserve(est, 0);
  if (fields.qname) c.qname.reserve(est, 0);
  for (auto [on, list] : {std::pair{fields.flag, &c.flag}, std::pair{fields.qwidth, &c.qwidth},
                          std::pair{fields.mapq, &c.mapq}, std::pair{fields.mrnm, &c.mrnm},
                          std::pair{fields.mpos, &c.mpos}, std::pair{fields.isize, &c.isize}})
    if (on) grow_for(*list, est);
  // Sequence and quality bytes: as many as the range's records hold at the
  // guessed record size, a third of which is sequence.
  if (fields.seq) c.seq.reserve(est, est * bytes_per_record_guess / 3);
  if (fields.qual) c.qual.reserve(est, est * bytes_per_record_guess / 3);
  for (tag_column& column : c.tags) column.reserve(est);
}

// Makes room in `merged` for every slot's columns, then appends them in slot
// order.
void merge_slots(alignment_columns& merged, std::vector<slot_buffer>& slots,
                 const alignment_fields& fields, uint64_t batch_records, double growth) {
  const size_t size = size_t(merged.records + batch_records);
  uint64_t qname_bytes = merged.qname.byte_count();
  size_t seqname_runs = merged.seqnames.runs(), strand_runs = merged.strand.runs();
  for (const slot_buffer& slot : slots) {
    qname_bytes += slot.columns.qname.byte_count();
    seqname_runs += slot.columns.seqnames.runs();
    strand_runs += slot.columns.strand.runs();
  }
  alignment_columns& m = merged;
  grow_for(m.start, size, growth);
  for (auto [list, runs] : {std::pair{&m.seqnames, seqname_runs}, std::pair{&m.strand, strand_runs}}) {
    grow_for(list->values, runs, growth);
    grow_for(list->lengths, runs, growth);
  }
  if (fields.qname) merged.qname.reserve(size, qname_bytes);
  for (auto [on, list] : {std::pair{fields.flag, &m.flag}, std::pair{fields.qwidth, &m.qwidth},
                          std::pair{fields.mapq, &m.mapq}, std::pair{fields.mrnm, &m.mrnm},
                          std::pair{fields.mpos, &m.mpos}, std::pair{fields.isize, &m.isize}})
    if (on) grow_for(*list, size, growth);

  for (slot_buffer& slot : slots) {
    alignment_columns& c = slot.columns;
    for (uint64_t r : c.out_of_bound_records) m.out_of_bound_records.push_back(m.records + r);
    m.records += c.records;
    m.nonstandard_cigars += c.nonstandard_cigars;
    m.out_of_bound += c.out_of_bound;
    append_list(m.start, c.start);
    if (c.cigar.size() > 0) m.cigar_pieces.push_back(std::move(c.cigar));
    c.cigar = string_pool();
    m.seqnames.join(c.seqnames);
    m.strand.join(c.strand);
    merge(m.qname, c.qname);
    append_list(m.flag, c.flag);
    append_list(m.qwidth, c.qwidth);
    append_list(m.mapq, c.mapq);
    append_list(m.mrnm, c.mrnm);
    append_list(m.mpos, c.mpos);
    append_list(m.isize, c.isize);
    for (auto [pool, pieces] : {std::pair{&c.seq, &m.seq_pieces}, std::pair{&c.qual, &m.qual_pieces}}) {
      if (pool->size() > 0) pieces->push_back(std::move(*pool));
      *pool = string_pool();
    }
    for (size_t t = 0; t < c.tags.size(); ++t) merge(m.tags[t], c.tags[t]);
  }
}

// What the workers read: settings fixed for the call.
struct acceptance {
  record_filter filter;
  bool need_mapq;
  int32_t n_refs;

  bool accepts(const bam_core& core) const {
    if ((core.flag & filter.required_flags) != filter.required_flags) return false;
    if (core.flag & filter.excluded_flags) return false;
    if (need_mapq && core.mapq < filter.min_mapq) return false;
    if (core.refID < 0 || core.refID >= n_refs) return false;
    return (core.flag & flag_unmapped) == 0;
  }
};

// Whether an accepted record overlaps one of its reference's regions; the
// record covers its reference span, at least one base.
bool in_regions(const strand_regions_by_reference& by_ref, bam_record& view) {
  const which_sequence* regions =
      by_ref.of_strand(view.core->flag & flag_reverse)[size_t(view.core->refID)];
  if (!regions) return false;
  const int64_t start = int64_t(view.core->pos) + 1;
  return regions->first_overlap(start, start + view.reference_span() - 1) >= 0;
}

void collect_record(slot_buffer& slot, bam_record& view, const alignment_fields& fields,
                    const std::vector<std::string>& tags,
                    const std::vector<uint32_t>& ref_lengths, int32_t n_refs) {
  const bam_core& core = *view.core;
  alignment_columns& c = slot.columns;
  ++c.records;
  c.start.push_back(core.pos == unknown_position ? na_integer : core.pos + 1);
  c.seqnames.append(core.refID + 1);
  c.strand.append((core.flag & flag_reverse) ? 2 : 1);

  const uint32_t n_ops = view.cigar_size();
  const uint32_t* ops = n_ops ? view.cigar() : nullptr;
  const cigar_summary cigar = write_cigar_text(ops, ops ? n_ops : 0, slot.cigar_text);
  c.cigar.append(slot.cigar_text.data(), slot.cigar_text.size());
  if (cigar.nonstandard) ++c.nonstandard_cigars;
  if (core.pos < 0 || core.pos == unknown_position ||
      int64_t(core.pos) + cigar.reference_span > int64_t(ref_lengths[size_t(core.refID)])) {
    ++c.out_of_bound;
    c.out_of_bound_records.push_back(c.records - 1);
  }

  if (fields.qname)
    c.qname.append(view.read_name(), core.l_read_name ? core.l_read_name - 1u : 0u);
  if (fields.flag) c.flag.push_back(core.flag);
  // The core is packed: its fields are copied, never bound by reference.
  if (fields.qwidth) c.qwidth.push_back(int32_t{core.l_seq});
  if (fields.mapq) c.mapq.push_back(core.mapq);
  if (fields.mrnm)
    c.mrnm.push_back(core.next_refID >= 0 && core.next_refID < n_refs ? core.next_refID : -1);
  if (fields.mpos)
    c.mpos.push_back(core.next_pos >= 0 && core.next_pos < unknown_position ? core.next_pos + 1
                                                                             : na_integer);
  if (fields.isize) c.isize.push_back(int32_t{core.tlen});
  if (fields.seq) append_direct_seq(c.seq, view);
  if (fields.qual) append_direct_qual(c.qual, view);
  if (!tags.empty()) {
    read_tag_values(view, tags, slot.tag_values);
    for (size_t t = 0; t < tags.size(); ++t) c.tags[t].add(slot.tag_values[t]);
  }
}
}  // namespace

alignment_fields alignment_fields::from_mask(int field_mask) {
  const int mask = field_mask < 0 ? 0 : field_mask;
  alignment_fields f;
  f.qname = (mask & field_qname) != 0;
  f.flag = (mask & field_flag) != 0;
  f.qwidth = (mask & field_qwidth) != 0;
  f.mapq = (mask & field_mapq) != 0;
  f.mrnm = (mask & field_mrnm) != 0;
  f.mpos = (mask & field_mpos) != 0;
  f.isize = (mask & field_isize) != 0;
  return f;
}

void alignment_columns::clear() {
  start.clear();
  cigar.clear();
  cigar_pieces.clear();
  seqnames.clear();
  strand.clear();
  qname.clear();
  for (auto* list : {&flag, &qwidth, &mapq, &mrnm, &mpos, &isize}) list->clear();
  seq.clear();
  qual.clear();
  seq_pieces.clear();
  qual_pieces.clear();
  for (tag_column& column : tags) column.reset();
  out_of_bound_records.clear();
  records = nonstandard_cigars = out_of_bound = 0;
}

alignment_payload read_alignment_payload(const alignment_request& request, call_status& status) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0 = clock::now();
  alignment_payload payload;
  const bool use_regions = !request.regions.empty();
  strand_regions regions;
  if (!regions.build(request.regions, status)) return payload;
  scan_request tuned = request.scan;
  tuned.reader_setup = [&request](bam_reader& reader) {
    const uint64_t threads = effective_threads(request.scan.n_threads);
    reader.pass_quantum = std::min(reader.pass_quantum, alignment_pass_bytes / threads);
    if (request.scan.reader_setup) request.scan.reader_setup(reader);
  };
  bam_scan scan(tuned, status);
  // Mates are paired by name, so the name is read even without qname.
  scan.set_fields(record_fields::name | record_fields::cigar |
                  (request.tags.empty() ? 0u : record_fields::tags | record_fields::md_nm) |
                  (request.fields.seq ? record_fields::sequence : 0u) |
                  (request.fields.qual ? record_fields::qualities : 0u));
  if (!scan.open()) return payload;
  scan.set_warn_beyond_reference(false);  // the R side warns of out-of-bound records
  payload.ref_names = scan.ref_names();
  payload.ref_lengths = scan.ref_lengths();
  if (use_regions && !check_which_seqlevels(request.regions, payload.ref_names, status))
    return payload;
  const strand_regions_by_reference by_ref(regions, payload.ref_names);

  const alignment_fields& fields = request.fields;
  const int32_t n_refs = int32_t(payload.ref_names.size());
  const acceptance accept{scan.filter(), scan.filter().min_mapq > 0 || fields.mapq, n_refs};
  const std::vector<uint32_t>& lengths = payload.ref_lengths;
  alignment_columns& merged = payload.columns;
  alignment_timing& timing = payload.timing;

  std::vector<slot_buffer> slots;
  try {
    slots.resize(scan.threads());
    for (slot_buffer& slot : slots) slot.columns.tags.assign(request.tags.size(), tag_column());
    merged.tags.assign(request.tags.size(), tag_column());
  } catch (const std::bad_alloc&) {
    status.fail("Out of memory while reading alignments");
    return payload;
  }
  clock::time_point t_a = clock::now(), t_b = t_a;

  auto prepare = [&] {
    t_b = clock::now();
    timing.fill += seconds_since(t_a, t_b);
    for (unsigned s = 0; s < slots.size(); ++s)
      prepare_slot(slots[s].columns, fields, guess_slot_records(scan.reader(), s));
  };
  // An allocation that fails in a worker must not leave the parallel
  // region as an exception: the slot stops collecting and the merge fails
  // the call.
  auto on_record = [&](unsigned slot, bam_record& view) {
    slot_buffer& buffer = slots[slot];
    if (buffer.out_of_memory || !accept.accepts(*view.core)) return;
    if (use_regions && !in_regions(by_ref, view)) return;
    try {
      collect_record(buffer, view, fields, request.tags, lengths, n_refs);
    } catch (const std::bad_alloc&) {
      buffer.out_of_memory = true;
    }
  };
  auto merge = [&] {
    const clock::time_point t_c = clock::now();
    timing.parallel += seconds_since(t_b, t_c);
    uint64_t batch = 0;
    for (const slot_buffer& slot : slots) {
      if (slot.out_of_memory) {
        status.fail("Out of memory while reading alignments");
        return false;
      }
      batch += slot.columns.records;
    }
    if (merged.records + batch > request.record_limit) {
      status.fail(record_limit_message);
      return false;
    }
    if (batch > 0) merge_slots(merged, slots, fields, batch, expected_growth(scan.reader()));
    t_a = clock::now();
    timing.merge += seconds_since(t_c, t_a);
    return true;
  };

  bool finished = false;
  try {
    finished = scan.run("BAM decompression failed while reading alignments", prepare, on_record,
                        merge);
  } catch (const std::bad_alloc&) {
    status.fail("Out of memory while reading alignments");
  }
  if (!finished) payload.columns = alignment_columns();
  timing.loop_total = seconds_since(t0, clock::now());
  return payload;
}
