// Counting reads and read pairs per gene in one parallel pass over a BAM
// file, with the assignment rules of featureCounts.
#include "counting/feature_counts.h"
#include "counting/part_mates.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "alignments/cigar_walk.h"
#include "reader/records/little_endian.h"
#include "reader/records/sam_flags.h"
#include "reader/records/tag_walk.h"

const char* const assignment_names[n_assignments] = {
    "Assigned",
    "Unassigned_Unmapped",
    "Unassigned_Read_Type",
    "Unassigned_Singleton",
    "Unassigned_MappingQuality",
    "Unassigned_Chimera",
    "Unassigned_FragmentLength",
    "Unassigned_Duplicate",
    "Unassigned_MultiMapping",
    "Unassigned_Secondary",
    "Unassigned_NonSplit",
    "Unassigned_NoFeatures",
    "Unassigned_Overlapping_Length",
    "Unassigned_Ambiguity"};

namespace {


// Counts are added up in fixed point, in units of 1/720720 (the least common
// multiple of 1 to 16): integer sums do not depend on the order in which the
// threads add them, so fractional counts come out the same at every thread
// count, and every share 1/n with n up to 16 is exact.
constexpr uint64_t count_unit = 720720;

// Compressed bytes a pass of the reader inflates per thread (see
// count_features).
constexpr uint64_t feature_pass_quantum = uint64_t(2) << 20;

uint64_t share_of(uint64_t denominator) {
  return (count_unit + denominator / 2) / denominator;
}

// A reference interval that a read's aligned block shares with a feature,
// with that feature's group and strand.
struct overlap_piece {
  int64_t start, end;
  int32_t group;
  char strand;
  uint8_t mate;  // 0 for the first record of the fragment, 1 for the other
};

struct gene_overlap {
  int32_t group;
  int64_t bases;
  int votes;  // mates of the fragment that overlap the group
};

// What the assignment needs of one record: a mapped one, or in paired mode
// an unmapped mate (no pieces), which pairs like any other.
struct mapped_part {
  int32_t ref = -1;
  int32_t mate_ref = -1;
  uint16_t flag = 0;
  uint8_t mapq = 0;
  int64_t nh = 1;
  bool unmapped = false;
  // The record's overlaps with features, whatever their strand; they live
  // in the buffer of the slot or mate that holds the part.
  const overlap_piece* pieces = nullptr;
  uint32_t n_pieces = 0;
};

// The tags the counting reads: NH, 1 when absent or not an integer, and
// HI, which mates must share to pair (absent, `has_hi` false, when it is not
// an integer). The first of each counts. The one tag walk keeps to the
// record's own bytes.
struct counting_tags {
  int64_t nh = 1;
  int64_t hi = 0;
  bool has_hi = false;
};

counting_tags tags_of(const bam_record& view) {
  counting_tags tags;
  bool seen_nh = false, seen_hi = false;
  walk_tags(view.record, view.first_tag_offset(), uint64_t(view.block_size) + 4,
            [&](const tag_entry& entry) {
              const char* name = view.record + entry.pos;
              if (name[0] == 'N' && name[1] == 'H' && !seen_nh) {
                seen_nh = true;
                if (!tag_integer(view.record, entry, tags.nh)) tags.nh = 1;
              } else if (name[0] == 'H' && name[1] == 'I' && !seen_hi) {
                seen_hi = true;
                tags.has_hi = tag_integer(view.record, entry, tags.hi);
                if (!tags.has_hi) tags.hi = 0;
              }
              return !(seen_nh && seen_hi);
            });
  return tags;
}

// The read's aligned blocks on the reference, as 1-based inclusive
// intervals: M, = and X extend a block; a deletion or a skipped region (N)
// ends it, as featureCounts counts only aligned bases as overlapping.
// Insertions and clips take no reference bases.
void aligned_blocks(bam_record& view, std::vector<std::pair<int64_t, int64_t>>& blocks) {
  blocks.clear();
  const uint32_t n_ops = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (!ops) return;
  int64_t block_start = int64_t(view.core->pos) + 1;
  // Deletions and reference skips end a block; M, = and X extend it.
  const int64_t end = walk_cigar(ops, n_ops, block_start, [&](const cigar_step& step) {
    if (step.op != cigar::deletion && step.op != cigar::skip) return;
    if (step.ref_pos > block_start) blocks.emplace_back(block_start, step.ref_pos - 1);
    block_start = step.ref_pos + step.length;
  });
  if (end > block_start) blocks.emplace_back(block_start, end - 1);
}

void collect_pieces(const feature_index& index, bam_record& view,
                    std::vector<std::pair<int64_t, int64_t>>& blocks,
                    std::vector<overlap_piece>& pieces) {
  pieces.clear();
  aligned_blocks(view, blocks);
  const size_t ref = size_t(view.core->refID);
  for (const auto& block : blocks)
    index.for_each_overlap(ref, block.first, block.second, [&](const indexed_feature& f) {
      pieces.push_back({std::max(f.start, block.first), std::min(f.end, block.second), f.group,
                        f.strand, 0});
    });
}

// Counters of one slot (or one shard of the mate matching): the counts of
// each group in fixed point, and the summary.
struct tallies {
  std::vector<uint64_t> counts;
  std::array<uint64_t, n_assignments> summary{};
};

// A fragment: one mapped record, or the two mapped mates of a pair.
class fragment_rules {
 public:
  fragment_rules(const feature_count_options& options) : options_(options) {}

  // The strand the fragment comes from: the first read's, or the reverse of
  // the last read's when the fragment has no first read.
  static bool fragment_reverse(const mapped_part& part) {
    const bool reverse = part.flag & flag_reverse;
    const bool last = (part.flag & flag_paired) && (part.flag & flag_second);
    return last ? !reverse : reverse;
  }

  // A read, or the two records of a fragment (`a` the earlier in the
  // file; in paired mode one of them may be an unmapped mate, which has no
  // pieces but whose flags and MAPQ are looked at).
  void assign(const mapped_part* a, const mapped_part* b, tallies& out,
              std::vector<overlap_piece>& pieces, std::vector<gene_overlap>& genes) const {
    const int verdict = check(a, b);
    if (verdict != assigned) {
      ++out.summary[verdict];
      return;
    }
    pieces.clear();
    append_on_strand(*a, 0, fragment_reverse(*a), pieces);
    if (b) append_on_strand(*b, 1, fragment_reverse(*b), pieces);
    gene_bases(pieces, genes);
    if (genes.empty()) {
      ++out.summary[unassigned_no_features];
      return;
    }
    size_t kept = 0;
    for (const gene_overlap& g : genes)
      if (g.bases >= options_.min_overlap) genes[kept++] = g;
    genes.resize(kept);
    if (genes.empty()) {
      ++out.summary[unassigned_overlapping_length];
      return;
    }
    if (genes.size() > 1 && !options_.multi_overlap && !keep_most_voted(genes)) {
      ++out.summary[unassigned_ambiguity];
      return;
    }
    uint64_t denominator = 1;
    if (options_.fraction) {
      denominator = genes.size();
      const int64_t nh = std::max(a->nh, b ? b->nh : 1);
      if (options_.multi_mapping && nh > 1) denominator *= uint64_t(nh);
    }
    const uint64_t share = share_of(denominator);
    for (const gene_overlap& g : genes) out.counts[size_t(g.group)] += share;
    ++out.summary[assigned];
  }

  // A fragment of paired mode: two records that paired (`a` the earlier
  // in the file), either of which may be an unmapped mate, or one record
  // that found no mate. Two unmapped mates are one unmapped fragment. With
  // both_mapped, a fragment with an unmapped mate is a single, and so is a
  // mapped record alone whose flags say its mate is unmapped. An unmapped
  // record alone is unmapped when its flags say its mate is too, and
  // otherwise counts as a fragment with a mapped end that overlaps nothing.
  void assign_fragment(const mapped_part* a, const mapped_part* b, tallies& out,
                       std::vector<overlap_piece>& pieces,
                       std::vector<gene_overlap>& genes) const {
    if (!b) {
      if (a->unmapped) {
        ++out.summary[a->flag & flag_mate_unmapped ? unassigned_unmapped : lone_unmapped(*a)];
        return;
      }
      const bool flags_say_single = (a->flag & flag_mate_unmapped) || a->mate_ref < 0;
      if (options_.both_mapped && flags_say_single) {
        ++out.summary[unassigned_singleton];
        return;
      }
    } else if (a->unmapped && b->unmapped) {
      ++out.summary[unassigned_unmapped];
      return;
    } else if ((a->unmapped || b->unmapped) && options_.both_mapped) {
      ++out.summary[unassigned_singleton];
      return;
    }
    assign(a, b, out, pieces, genes);
  }

 private:
  // An unmapped record whose flags say its mate is mapped, the mate
  // missing: its own duplicate bit and MAPQ are looked at, its NH and
  // secondary bit not.
  int lone_unmapped(const mapped_part& part) const {
    if (options_.both_mapped) return unassigned_singleton;
    if (options_.ignore_dup && (part.flag & flag_duplicate)) return unassigned_duplicate;
    if (part.mapq < options_.min_mapq) return unassigned_mapping_quality;
    return unassigned_no_features;
  }

  int check(const mapped_part* a, const mapped_part* b) const {
    auto low = [&](const mapped_part& p) { return p.mapq < options_.min_mapq; };
    auto duplicate_or_multi = [&](const mapped_part& p) {
      if (options_.ignore_dup && (p.flag & flag_duplicate)) return unassigned_duplicate;
      if (!options_.multi_mapping && p.nh > 1) return unassigned_multi_mapping;
      return assigned;
    };
    const bool left_out_secondary = options_.primary_only && (a->flag & flag_secondary);
    if (!options_.paired) {
      // A single read comes to the MAPQ check first.
      if (low(*a)) return unassigned_mapping_quality;
      const int reason = duplicate_or_multi(*a);
      if (reason != assigned) return reason;
      return left_out_secondary ? unassigned_secondary : assigned;
    }
    // In paired mode featureCounts looks for chimeric pairs first, then at
    // the record that comes later in the file (a duplicate, or multi-mapped
    // by NH, which the secondary bit alone does not make), then at the
    // secondary bit (mates share it), then at MAPQ, where a fragment fails
    // only when both records (an unmapped mate too) do, and last at the
    // earlier record.
    if (!options_.count_chimeric && chimeric(a, b)) return unassigned_chimera;
    int reason = duplicate_or_multi(b ? *b : *a);
    if (reason != assigned) return reason;
    if (left_out_secondary) return unassigned_secondary;
    if (low(*a) && (!b || low(*b))) return unassigned_mapping_quality;
    return b ? duplicate_or_multi(*a) : assigned;
  }

  // A pair overlapping several groups goes to the one that both mates
  // overlap when only one is; false when that leaves a tie.
  static bool keep_most_voted(std::vector<gene_overlap>& genes) {
    int most = 0, with_most = 0;
    for (const gene_overlap& g : genes) most = std::max(most, g.votes);
    for (const gene_overlap& g : genes) with_most += g.votes == most;
    if (with_most != 1) return false;
    for (const gene_overlap& g : genes)
      if (g.votes == most) genes.assign(1, g);
    return true;
  }

  // Mates on two references or on one strand; a mate that came alone, or
  // with an unmapped mate, is judged by the mate fields of its own record.
  static bool chimeric(const mapped_part* a, const mapped_part* b) {
    if (b && a->unmapped) std::swap(a, b);
    if (b && b->unmapped) b = nullptr;
    if (b) return a->ref != b->ref || (a->flag & flag_reverse) == (b->flag & flag_reverse);
    if (!(a->flag & flag_paired) || (a->flag & flag_mate_unmapped) || a->mate_ref < 0)
      return false;
    return a->ref != a->mate_ref || bool(a->flag & flag_reverse) == bool(a->flag & flag_mate_reverse);
  }

  void append_on_strand(const mapped_part& part, uint8_t mate, bool reverse,
                        std::vector<overlap_piece>& pieces) const {
    for (uint32_t i = 0; i < part.n_pieces; ++i) {
      overlap_piece p = part.pieces[i];
      p.mate = mate;
      if (options_.strand == strand_rule::forward) {
        // featureCounts never counts a feature without strand forward, and
        // always in reverse.
        if (p.strand == '*' || (p.strand == '-') != reverse) continue;
      } else if (options_.strand == strand_rule::reverse) {
        if (p.strand != '*' && (p.strand == '-') == reverse) continue;
      }
      pieces.push_back(p);
    }
  }

  // The bases each group shares with the fragment: the union of its pieces,
  // so that features of a gene overlapping each other, or mates covering the
  // same bases, count those bases once.
  static void gene_bases(std::vector<overlap_piece>& pieces, std::vector<gene_overlap>& genes) {
    genes.clear();
    std::sort(pieces.begin(), pieces.end(), [](const overlap_piece& x, const overlap_piece& y) {
      return x.group != y.group ? x.group < y.group : x.start < y.start;
    });
    for (size_t i = 0; i < pieces.size();) {
      const int32_t group = pieces[i].group;
      int64_t bases = 0, covered_to = 0;
      int mates = 0;
      for (; i < pieces.size() && pieces[i].group == group; ++i) {
        mates |= 1 << pieces[i].mate;
        const int64_t from = std::max(pieces[i].start, covered_to + 1);
        if (pieces[i].end >= from) bases += pieces[i].end - from + 1;
        covered_to = std::max(covered_to, pieces[i].end);
      }
      genes.push_back({group, bases, (mates & 1) + (mates >> 1)});
    }
  }

  const feature_count_options& options_;
};

// What both mates of a pair have alike: the name, the first read's
// position, the last read's position, the secondary bit and the HI tag
// (its value, or its absence: mates of which one has HI and the other not
// do not pair, as in featureCounts).
struct mate_key {
  const char* name;  // not terminated
  uint32_t name_size;
  int32_t fields[4];
  bool secondary;
  bool has_hi;
  int64_t hi;

  bool operator==(const mate_key& o) const {
    return name_size == o.name_size && secondary == o.secondary && has_hi == o.has_hi &&
           hi == o.hi && std::memcmp(fields, o.fields, sizeof fields) == 0 &&
           std::memcmp(name, o.name, name_size) == 0;
  }

  // FNV-1a: cheap, and only the shard and the grouping depend on it.
  uint64_t hash() const {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const void* bytes, size_t size) {
      for (size_t i = 0; i < size; ++i)
        h = (h ^ static_cast<const uint8_t*>(bytes)[i]) * 1099511628211ull;
    };
    add(name, name_size);
    add(fields, sizeof fields);
    const uint8_t bits = uint8_t(secondary | has_hi << 1);
    add(&bits, 1);
    add(&hi, sizeof hi);
    return h;
  }
};

mate_key key_of(const bam_core& core, const char* name, const counting_tags& tags) {
  mate_key key{name,
               uint32_t(strnlen(name, core.l_read_name)),
               {core.refID, core.pos, core.next_refID, core.next_pos},
               bool(core.flag & flag_secondary),
               tags.has_hi,
               tags.hi};
  if (core.flag & flag_second) {
    std::swap(key.fields[0], key.fields[2]);
    std::swap(key.fields[1], key.fields[3]);
  }
  return key;
}

mapped_part part_of(const bam_core& core, int64_t nh, bool unmapped) {
  mapped_part part;
  part.ref = core.refID;
  part.mate_ref = core.next_refID;
  part.flag = core.flag;
  part.mapq = core.mapq;
  part.nh = nh;
  part.unmapped = unmapped;
  return part;
}

// A mate of this batch, mapped or not, waiting for the other one. Its
// record stays in the reader's buffer until the next fill, which comes
// after the matching, so only where it lies is kept (a few bytes, not a copy
// of its name), and its pieces stay in the buffer of the slot that read it.
// A mate still waiting after its batch gets buffers of its own (kept_mate).
struct waiting_mate {
  uint64_t hash;
  const bam_core* core;
  const char* name;
  counting_tags tags;
  bool unmapped;
  uint32_t pieces_at, n_pieces;
};

struct kept_mate {
  std::string name;
  mate_key key;  // its name is set from `name` when the mate is looked at
  mapped_part part;
  std::vector<overlap_piece> pieces;
};

struct slot_state {
  tallies counts;
  std::vector<std::pair<int64_t, int64_t>> blocks;
  std::vector<overlap_piece> record_pieces;
  std::vector<overlap_piece> pieces;
  std::vector<gene_overlap> genes;
  std::vector<std::vector<waiting_mate>> outgoing;  // one list per shard
  std::vector<overlap_piece> mate_pieces;           // pieces of the batch
};

// One mate as the matching sees it: waiting in this batch or kept.
struct mate_ref {
  mate_key key;
  mapped_part part;
  kept_mate* kept;  // null for a mate of this batch
  bool settled;
};

// The mates of one shard, by hash, that wait for a later batch, and the
// shard's own counters. Mates of a batch are sorted by hash, so that the
// common pair, both mates in one batch, meets without touching the table.
struct mate_shard {
  std::unordered_map<uint64_t, std::vector<kept_mate>> kept;
  tallies counts;
  std::vector<overlap_piece> pieces;
  std::vector<gene_overlap> genes;
  std::vector<std::pair<uint64_t, uint64_t>> order;  // hash, slot << 32 | index
  std::vector<mate_ref> open;
};

mapped_part with_pieces(mapped_part part, const overlap_piece* pieces) {
  part.pieces = pieces;
  return part;
}

// The passes of a split part after its first (see part_mates.h): the
// mates beyond it, the check of the deferred records' mates, and those
// records that are alone. Each reads the positions it needs through
// `options.read_mates`, with the slots of the first pass.
template <class OnRecord, class MatchMates>
bool count_part_mates(part_mates& mates, const scan_request& first,
                      const std::vector<std::string>& names, unsigned slots,
                      const feature_count_options& options, call_status& status,
                      OnRecord& on_record, MatchMates& match_mates) {
  auto run_pass = [&](part_mates::pass pass, const record_part& where, auto&& each_record,
                      auto&& after_batch) {
    scan_request request;
    if (!options.read_mates || !options.read_mates(where, names, request, status)) return false;
    request.reader_setup = first.reader_setup;
    if (!request.max_scan_threads || request.max_scan_threads > slots)
      request.max_scan_threads = slots;
    mates.current = pass;
    request.part = mates.scan_part();
    bam_scan scan(request, status);
    scan.set_fields(record_fields::name | record_fields::cigar | record_fields::tags);
    return scan.open() &&
           scan.run("BAM decompression failed while counting features", each_record, after_batch);
  };
  mates.end_first_pass();
  if (mates.any_beyond() &&
      !run_pass(part_mates::pass::beyond, mates.beyond_positions(), on_record, match_mates))
    return false;
  if (!mates.any_deferred()) return true;
  auto check = [&](unsigned slot, bam_record& view) { mates.found(slot, *view.core); };
  if (!run_pass(part_mates::pass::check, mates.check_positions(), check, [] {})) return false;
  mates.end_check_pass();
  return !mates.any_lone() ||
         run_pass(part_mates::pass::lone, mates.lone_positions(), on_record, match_mates);
}

}  // namespace

bool count_features(const scan_request& request, feature_table features,
                    const feature_count_options& options, call_status& status,
                    feature_counts& out) {
  out = feature_counts();
  scan_request tuned = request;
  tuned.reader_setup = [&request](bam_reader& reader) {
    // Half the reader's usual pass: the fill, the compressed spans and the
    // mates waiting in a batch all halve, which keeps the call within the
    // memory featureCounts takes at 8 threads (112 MB instead of 190 for
    // reads). The price is twice the passes, and so twice the waits at
    // their ends: on a busy host about 10 to 15 % more CPU at 8 threads,
    // which the wall time shows only when the host is short of cores.
    reader.pass_quantum = feature_pass_quantum;
    if (request.reader_setup) request.reader_setup(reader);
  };
  bam_scan scan(tuned, status);
  scan.set_fields(record_fields::name | record_fields::cigar | record_fields::tags);
  if (!scan.open()) return false;
  feature_index index;
  if (!index.build(features, scan.ref_names(), status)) return false;
  features = feature_table();

  const unsigned slots = scan.threads();
  const size_t n_groups = index.n_groups();
  const size_t n_refs = scan.ref_names().size();
  const record_filter& filter = scan.filter();
  const fragment_rules rules(options);
  std::vector<slot_state> state(slots);
  std::vector<mate_shard> shards(options.paired ? slots : 0);
  for (slot_state& s : state) {
    s.counts.counts.assign(n_groups, 0);
    s.outgoing.resize(shards.size());
  }
  for (mate_shard& shard : shards) shard.counts.counts.assign(n_groups, 0);

  // A part of a split call counting fragments: its passes (part_mates.h).
  std::unique_ptr<part_mates> mates;
  if (request.part && options.paired) mates.reset(new part_mates(*request.part, slots));

  auto on_record = [&](unsigned slot, bam_record& view) {
    const bam_core& core = *view.core;
    slot_state& s = state[slot];
    // Which part counts a paired record is settled before the filter, so
    // that a mate the filter drops leaves its pair to the same part.
    if (mates && !mates->takes(slot, core)) return;
    if (!filter.passes(core)) return;
    const bool as_pair = options.paired && (core.flag & flag_paired);
    const bool unmapped = core.refID < 0 || size_t(core.refID) >= n_refs ||
                          (core.flag & flag_unmapped);
    if (unmapped && !as_pair) {
      ++s.counts.summary[unassigned_unmapped];
      return;
    }
    // In paired mode every record of a pair, unmapped mates too, goes to the
    // mate matching: the fragment is the pair the two make, and a record
    // that finds no mate is a fragment of its own.
    const counting_tags tags = tags_of(view);
    if (unmapped) {
      s.record_pieces.clear();
    } else {
      collect_pieces(index, view, s.blocks, s.record_pieces);
    }
    if (!as_pair) {
      if (options.paired && options.both_mapped) {
        ++s.counts.summary[unassigned_singleton];
        return;
      }
      mapped_part part = part_of(core, tags.nh, false);
      part.n_pieces = uint32_t(s.record_pieces.size());
      part.pieces = s.record_pieces.data();
      rules.assign(&part, nullptr, s.counts, s.pieces, s.genes);
      return;
    }
    waiting_mate mate;
    mate.name = view.read_name();
    mate.core = view.core;
    mate.tags = tags;
    mate.unmapped = unmapped;
    mate.hash = key_of(core, mate.name, tags).hash();
    mate.pieces_at = uint32_t(s.mate_pieces.size());
    mate.n_pieces = uint32_t(s.record_pieces.size());
    s.mate_pieces.insert(s.mate_pieces.end(), s.record_pieces.begin(), s.record_pieces.end());
    s.outgoing[mate.hash % shards.size()].push_back(mate);
  };

  // Meets the mates of one key in file order: a mate pairs with the one
  // waiting before it, or waits; a second copy of the same read ends the
  // wait of the first, which then counts alone.
  auto meet = [&](mate_shard& shard, const mate_ref& mate) {
    for (size_t i = 0; i < shard.open.size(); ++i) {
      mate_ref& other = shard.open[i];
      if (other.settled || !(other.key == mate.key)) continue;
      if ((other.part.flag & flag_second) == (mate.part.flag & flag_second)) {
        rules.assign_fragment(&other.part, nullptr, shard.counts, shard.pieces, shard.genes);
      } else {
        rules.assign_fragment(&other.part, &mate.part, shard.counts, shard.pieces, shard.genes);
      }
      other.kept = nullptr;
      other.settled = true;
      if ((other.part.flag & flag_second) == (mate.part.flag & flag_second)) other = mate;
      return;
    }
    shard.open.push_back(mate);
  };

  // Each shard takes the mates dealt to it in this batch, groups them by
  // hash (in file order within a group), and meets them with the mates kept
  // from earlier batches; those still open are kept.
  auto match_shard = [&](mate_shard& shard, unsigned h) {
    shard.order.clear();
    for (unsigned slot = 0; slot < slots; ++slot) {
      const std::vector<waiting_mate>& list = state[slot].outgoing[h];
      for (size_t i = 0; i < list.size(); ++i)
        shard.order.emplace_back(list[i].hash, uint64_t(slot) << 32 | i);
    }
    std::sort(shard.order.begin(), shard.order.end());
    for (size_t i = 0; i < shard.order.size();) {
      const uint64_t hash = shard.order[i].first;
      shard.open.clear();
      auto kept = shard.kept.find(hash);
      if (kept != shard.kept.end())
        for (kept_mate& k : kept->second) {
          k.key.name = k.name.data();
          shard.open.push_back({k.key, with_pieces(k.part, k.pieces.data()), &k, false});
        }
      for (; i < shard.order.size() && shard.order[i].first == hash; ++i) {
        const slot_state& s = state[shard.order[i].second >> 32];
        const waiting_mate& w = s.outgoing[h][shard.order[i].second & 0xffffffffu];
        mapped_part part = part_of(*w.core, w.tags.nh, w.unmapped);
        part.pieces = s.mate_pieces.data() + w.pieces_at;
        part.n_pieces = w.n_pieces;
        meet(shard, {key_of(*w.core, w.name, w.tags), part, nullptr, false});
      }
      std::vector<kept_mate> still;
      for (const mate_ref& m : shard.open) {
        if (m.settled) continue;
        if (m.kept) {
          still.push_back(std::move(*m.kept));
          continue;
        }
        kept_mate k{std::string(m.key.name, m.key.name_size), m.key, m.part,
                    std::vector<overlap_piece>(m.part.pieces, m.part.pieces + m.part.n_pieces)};
        still.push_back(std::move(k));
      }
      if (still.empty()) {
        if (kept != shard.kept.end()) shard.kept.erase(kept);
      } else if (kept != shard.kept.end()) {
        kept->second = std::move(still);
      } else {
        shard.kept.emplace(hash, std::move(still));
      }
    }
  };

  auto match_mates = [&] {
    if (shards.empty()) return;
#pragma omp parallel num_threads(slots)
    {
      for (unsigned h = omp_get_thread_num(); h < slots; h += omp_get_num_threads())
        match_shard(shards[h], h);
    }
    for (slot_state& s : state) {
      for (std::vector<waiting_mate>& list : s.outgoing) list.clear();
      s.mate_pieces.clear();
    }
  };

  if (!scan.run("BAM decompression failed while counting features", on_record, match_mates))
    return false;
  if (mates && !count_part_mates(*mates, tuned, scan.ref_names(), slots, options, status,
                                 on_record, match_mates))
    return false;
  // Mates whose other half never came count alone.
  for (mate_shard& shard : shards) {
    for (auto& group : shard.kept)
      for (kept_mate& k : group.second) {
        const mapped_part part = with_pieces(k.part, k.pieces.data());
        rules.assign_fragment(&part, nullptr, shard.counts, shard.pieces, shard.genes);
      }
    shard.kept.clear();
  }

  std::vector<uint64_t> totals(n_groups, 0);
  auto add = [&](const tallies& t) {
    for (size_t g = 0; g < n_groups; ++g) totals[g] += t.counts[g];
    for (int a = 0; a < n_assignments; ++a) out.summary[a] += t.summary[a];
  };
  for (const slot_state& s : state) add(s.counts);
  for (const mate_shard& shard : shards) add(shard.counts);
  out.counts.resize(n_groups);
  for (size_t g = 0; g < n_groups; ++g) out.counts[g] = double(totals[g]) / double(count_unit);
  return true;
}
