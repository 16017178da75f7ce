#include "extract/record_reader.h"

#include <chrono>
#include <cstring>

#include "extract/seq_qual_columns.h"

record_fields::record_fields(const record_read_options& options) {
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
  compact_seq = seq && options.compact_seq_qual;
  compact_qual = qual && options.compact_seq_qual;
  which_label = options.include_which_label;
  regions = !options.regions.empty();
}

void record_columns::reset() {
  for (string_pool* pool : {&qname, &cigar, &seq, &qual, &which_label}) pool->clear();
  for (std::vector<int32_t>* v : {&flag, &rname, &pos, &strand, &qwidth, &mapq, &mrnm, &mpos, &isize})
    v->clear();
  for (tag_column& column : tags) column.reset();
  count = 0;
}

namespace {

constexpr int32_t pos_missing = INT32_MAX;  // a stored pos that means "none"
constexpr uint16_t flag_reverse = 0x10;
constexpr int32_t strand_plus = 0, strand_minus = 1, strand_none = 2;
// Records of at most this many bytes are not worth an estimate.
constexpr uint64_t small_range_bytes = 255;
constexpr uint64_t bytes_per_record_estimate = 128;

// A slot's columns and scratch, in a block of its own so that two slots'
// growing counters never share a cache line.
struct alignas(64) slot_state {
  record_columns columns;
  bool reserved = false;
  tag_value value;
  std::string label;
  std::string cigar_text;
};

template <class T>
bool wanted_and(bool wanted, std::vector<T>& v, uint64_t n) {
  if (wanted) v.reserve(n);
  return wanted;
}

// Room for about as many records as the slot's range holds bytes / 128.
void reserve_slot(slot_state& slot, const record_fields& f, uint64_t range_bytes) {
  const uint64_t n =
      range_bytes <= small_range_bytes ? 1 : range_bytes / bytes_per_record_estimate;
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
  if (f.qname) c.qname.reserve(n, 0);
  if (f.cigar) c.cigar.reserve(n, 0);
  if (f.seq) c.seq.reserve(n, 0);
  if (f.qual) c.qual.reserve(n, 0);
  if (f.which_label) c.which_label.reserve(n, 0);
  for (tag_column& column : c.tags) column.reserve(n);
}

void append_cigar_text(string_pool& pool, pbam1_t& view, std::string& text) {
  text.clear();
  const uint32_t n = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (ops == nullptr || n == 0) {
    pool.append(nullptr, 0);
    return;
  }
  char digits[16];
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t word;
    std::memcpy(&word, ops + i, sizeof word);  // CG data need not be aligned
    uint32_t length = word >> 4;
    int d = 0;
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

template <class T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void reserve_merged(record_columns& merged, const record_fields& f,
                    const std::vector<slot_state>& slots, uint64_t added) {
  const uint64_t total = merged.count + added;
  for (auto [wanted, v] : {std::pair{f.flag, &merged.flag}, {f.rname, &merged.rname},
                           {f.pos, &merged.pos}, {f.strand, &merged.strand},
                           {f.qwidth, &merged.qwidth}, {f.mapq, &merged.mapq},
                           {f.mrnm, &merged.mrnm}, {f.mpos, &merged.mpos},
                           {f.isize, &merged.isize}})
    if (wanted) v->reserve(total);
  auto reserve_pool = [&](bool wanted, string_pool record_columns::*member) {
    if (!wanted) return;
    uint64_t bytes = (merged.*member).byte_count();
    for (const slot_state& s : slots) bytes += (s.columns.*member).byte_count();
    (merged.*member).reserve(total, bytes);
  };
  reserve_pool(f.qname, &record_columns::qname);
  reserve_pool(f.cigar, &record_columns::cigar);
  reserve_pool(f.seq, &record_columns::seq);
  reserve_pool(f.qual, &record_columns::qual);
  reserve_pool(f.which_label, &record_columns::which_label);
}

void merge_slot(record_columns& merged, record_columns& slot, const record_fields& f) {
  if (f.qname) merge(merged.qname, slot.qname);
  if (f.flag) append_all(merged.flag, slot.flag);
  if (f.rname) append_all(merged.rname, slot.rname);
  if (f.pos) append_all(merged.pos, slot.pos);
  if (f.strand) append_all(merged.strand, slot.strand);
  if (f.qwidth) append_all(merged.qwidth, slot.qwidth);
  if (f.mapq) append_all(merged.mapq, slot.mapq);
  if (f.cigar) merge(merged.cigar, slot.cigar);
  if (f.mrnm) append_all(merged.mrnm, slot.mrnm);
  if (f.mpos) append_all(merged.mpos, slot.mpos);
  if (f.isize) append_all(merged.isize, slot.isize);
  if (f.seq) merge(merged.seq, slot.seq);
  if (f.qual) merge(merged.qual, slot.qual);
  if (f.which_label) merge(merged.which_label, slot.which_label);
  for (size_t t = 0; t < merged.tags.size(); ++t) merge(merged.tags[t], slot.tags[t]);
  merged.count += slot.count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool read_records(const scan_request& request, const record_read_options& options,
                  const record_fields& fields, record_table& table, call_status& status) {
  const auto started = std::chrono::steady_clock::now();
  which_region_map regions;
  if (fields.regions && !build_which_regions(options.regions, regions, status)) return false;

  // The record limit stops the loop through the batch hook, which runs
  // right after each merge.
  bool over_limit = false;
  scan_request limited = request;
  limited.after_batch = [&](uint64_t done, uint64_t size) {
    if (over_limit) return false;
    return !request.after_batch || request.after_batch(done, size);
  };
  bam_scan scan(limited, status);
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

  record_columns& merged = table.columns;
  merged.tags.assign(tags.size(), tag_column());
  std::vector<slot_state> slots(scan.threads());
  for (slot_state& slot : slots) slot.columns.tags.assign(tags.size(), tag_column());
  pbam_in& reader = scan.reader();

  auto on_record = [&](unsigned s, pbam1_t& view) {
    slot_state& slot = slots[s];
    const bam_core& core = *view.core;
    if (!filter.passes(core)) return;
    if (!slot.reserved) {
      slot.reserved = true;
      const uint64_t end = s < reader.read_ptr_ends.size() ? reader.read_ptr_ends[s] : 0;
      const uint64_t at = s < reader.read_cursor.size() ? reader.read_cursor[s] : 0;
      reserve_slot(slot, fields, end > at ? end - at : 0);
    }

    const bool unmapped = core.refID < 0 || (core.flag & flag_unmapped);
    if (unmapped && !options.include_unmapped) return;
    int32_t ref_id = -1;
    int32_t position = na_integer;
    if (!unmapped && core.refID < n_refs && need_reference) {
      ref_id = core.refID;
      position = core.pos == pos_missing ? na_integer : core.pos + 1;
    }
    const std::string* label = &no_region_label;
    if (fields.regions) {
      if (unmapped || ref_id < 0) return;
      const int64_t start = int64_t(core.pos) + 1;
      const int64_t end = start + view.reference_span() - 1;
      if (!find_which_region(regions, names[ref_id], start, end, slot.label)) return;
      label = &slot.label;
    }

    record_columns& c = slot.columns;
    ++c.count;
    if (fields.qname) c.qname.append(view.read_name(), core.l_read_name ? core.l_read_name - 1 : 0);
    if (fields.flag) c.flag.push_back(core.flag);
    if (fields.rname) c.rname.push_back(ref_id);
    if (fields.pos) c.pos.push_back(position);
    if (fields.strand)
      c.strand.push_back(unmapped ? strand_none
                                  : (core.flag & flag_reverse) ? strand_minus : strand_plus);
    if (fields.qwidth) c.qwidth.push_back(core.l_seq);
    if (fields.mapq) c.mapq.push_back(core.mapq);
    if (fields.cigar) append_cigar_text(c.cigar, view, slot.cigar_text);
    if (fields.mrnm)
      c.mrnm.push_back(core.next_refID >= 0 && core.next_refID < n_refs ? core.next_refID : -1);
    if (fields.mpos)
      c.mpos.push_back(core.next_pos >= 0 && core.next_pos < pos_missing ? core.next_pos + 1
                                                                         : na_integer);
    if (fields.isize) c.isize.push_back(core.tlen);
    if (fields.seq) (fields.compact_seq ? append_compact_seq : append_direct_seq)(c.seq, view);
    if (fields.qual) (fields.compact_qual ? append_compact_qual : append_direct_qual)(c.qual, view);
    if (fields.which_label) c.which_label.append(label->data(), label->size());
    for (size_t t = 0; t < tags.size(); ++t) {
      read_tag_value(view, tags[t], slot.value);
      c.tags[t].add(slot.value);
    }
  };

  auto merge_batch = [&] {
    const auto merge_started = std::chrono::steady_clock::now();
    uint64_t added = 0;
    for (const slot_state& slot : slots) added += slot.columns.count;
    if (merged.count + added > options.max_records) {
      over_limit = true;
    } else if (added != 0) {
      reserve_merged(merged, fields, slots, added);
      for (slot_state& slot : slots) merge_slot(merged, slot.columns, fields);
    }
    for (slot_state& slot : slots) {
      slot.columns.reset();
      slot.reserved = false;
    }
    table.merge_seconds += seconds_since(merge_started);
  };

  const bool finished = scan.run("BAM decompression failed while reading alignments", on_record,
                                 merge_batch);
  table.scan_seconds = seconds_since(started) - table.merge_seconds;
  if (over_limit) {
    // The stop came from the limit, not from the user.
    status.interrupted = false;
    status.failure.clear();
    status.fail("Result would exceed 2^31-1 records; restrict the query with `regions` or "
                "`filter`");
    return false;
  }
  return finished;
}
