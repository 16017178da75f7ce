// Counting reads and read pairs per gene in one parallel pass over a BAM
// file, with the assignment rules of featureCounts.
#include "counting/feature_counts.h"
#include "counting/part_mates.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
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

counting_tags tags_of(const bam_record& view, bool want_hi) {
  counting_tags tags;
  bool seen_nh = false, seen_hi = !want_hi;
  // The steps of walk_tags in a loop of its own: a call to a visitor per
  // tag cost more than the step itself on records with a few short tags.
  const char* record = view.record;
  const uint64_t end = uint64_t(view.block_size) + 4;
  for (uint64_t b = view.first_tag_offset(); b + tag_walk_detail::tag_header <= end;) {
    const uint64_t next = tag_step(record, b, end);
    const bool unsteppable = next == tag_of_unknown_type || next == tag_unsteppable_array;
    if (next > end && !unsteppable) break;  // cut short: not a tag
    const char* name = record + b;
    const tag_entry entry{name[2], 0, uint32_t(b), 1};
    if (name[0] == 'N' && name[1] == 'H' && !seen_nh) {
      seen_nh = true;
      if (!tag_integer(record, entry, tags.nh)) tags.nh = 1;
    } else if (name[0] == 'H' && name[1] == 'I' && !seen_hi) {
      seen_hi = true;
      tags.has_hi = tag_integer(record, entry, tags.hi);
      if (!tags.has_hi) tags.hi = 0;
    }
    if (unsteppable || (seen_nh && seen_hi)) break;
    b = next;
  }
  return tags;
}

// The read's aligned blocks on the reference, as 1-based inclusive
// intervals: M, = and X extend a block; a deletion or a skipped region (N)
// ends it, as featureCounts counts only aligned bases as overlapping.
// Insertions and clips take no reference bases.
void aligned_blocks(bam_record& view, std::vector<std::pair<int64_t, int64_t>>& blocks) {
  blocks.clear();
  // The reader checked that a record's CIGAR lies within it, so the
  // operations are read in place; only a CIGAR that may stand for a long
  // one in the CG tag (two operations) or none goes through the view.
  uint32_t n_ops = view.core->n_cigar_op;
  const uint32_t* ops = reinterpret_cast<const uint32_t*>(view.record + 36 + view.core->l_read_name);
  if (n_ops == 2 || n_ops == 0) {
    n_ops = view.cigar_size();
    ops = view.cigar();
  }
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

// The record's overlaps with features. The first block walks along the
// features with the slot's sweep (records come in position order in a
// sorted file); the blocks after a gap would step back at the next record,
// so they search the bins.
void collect_pieces(const feature_index& index, bam_record& view, region_sweep& sweep,
                    std::vector<std::pair<int64_t, int64_t>>& blocks,
                    std::vector<overlap_piece>& pieces) {
  pieces.clear();
  aligned_blocks(view, blocks);
  const size_t ref = size_t(view.core->refID);
  const sorted_regions* features = index.by_start(ref);
  if (!features) return;
  auto add_piece = [&](const indexed_feature& f, const std::pair<int64_t, int64_t>& block) {
    pieces.push_back({std::max(f.start, block.first), std::min(f.end, block.second), f.group,
                      f.strand, 0});
  };
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto& block = blocks[b];
    if (b == 0) {
      auto search = [&](int64_t start, int64_t end, auto&& visit) {
        index.search(ref, start, end, visit);
      };
      sweep.for_each_overlap(*features, block.first, block.second, search,
                             [&](int32_t id) { add_piece(index.feature(id), block); });
    } else {
      index.for_each_overlap(ref, block.first, block.second,
                             [&](const indexed_feature& f) { add_piece(f, block); });
    }
  }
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
    if (pieces.size() == 1) {  // the common read, within one exon
      const overlap_piece& p = pieces[0];
      genes.push_back({p.group, p.end - p.start + 1, 1});
      return;
    }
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

  // Eight bytes at a step (a byte at a time cost a fifth of the pairing);
  // only the grouping depends on it, equal keys are compared whole.
  uint64_t hash() const {
    auto mix = [](uint64_t h, uint64_t v) {
      h = (h ^ v) * 0x9e3779b97f4a7c15ull;
      return h ^ (h >> 32);
    };
    uint64_t h = 0x243f6a8885a308d3ull ^ name_size;
    uint32_t i = 0;
    for (; i + 8 <= name_size; i += 8) {
      uint64_t word;
      std::memcpy(&word, name + i, 8);
      h = mix(h, word);
    }
    if (i < name_size) {
      uint64_t word = 0;
      std::memcpy(&word, name + i, name_size - i);
      h = mix(h, word);
    }
    uint64_t first, last;
    std::memcpy(&first, fields, 8);
    std::memcpy(&last, fields + 2, 8);
    h = mix(mix(h, first), last);
    return mix(h, uint64_t(hi) ^ uint64_t(secondary | has_hi << 1) << 62);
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

// A reference position as one number that sorts as (reference, position),
// for any two 32-bit values a record may hold.
uint64_t position_key(int32_t ref, int32_t pos) {
  return uint64_t(uint32_t(ref) ^ 0x80000000u) << 32 | (uint32_t(pos) ^ 0x80000000u);
}

// Pairing. The mates of a key meet in file order: a record pairs with the
// one waiting before it, or waits; a second copy of the same read ends the
// wait of the first, which then counts alone. So a key has at most one
// record waiting at any time.
//
// Each slot meets the mates of its own records as it reads them, while
// both are in the cache (in a sorted file nearly every pair lies within
// one slot), as if nothing waited before the slot. What waits at the end
// of a slot is kept, and after the batch the slots are looked at in file
// order: a kept mate whose key the slot holds met the slot's first record
// of that key, not nothing. When that first record is the same read, the
// kept one counts alone and the slot's meetings stand; otherwise the
// slot's meetings of that key are counted again from the kept mate, and
// the first count is subtracted (integer tallies, so the subtraction is
// exact). The records of the batch stay in the reader's buffer until the
// next fill, which comes after that merge.

// A record of a pair in this batch: where it lies in the reader's buffer,
// its tags, and its pieces in the slot's buffer. The first record of a key
// in the slot also holds the key's state: its last record (the records of
// a key are chained by `next`) and the one that waits when the slot's
// records of the key have met in order from nothing (-1 for none).
struct slot_mate {
  const bam_core* core;
  const char* name;
  counting_tags tags;
  uint64_t hash;
  uint32_t pieces_at, n_pieces;
  int32_t next;  // the next record of its key in the slot, or -1
  int32_t last, open;
  int32_t listed_at;  // where the key stands in the slot's `opens` while one waits
  bool unmapped;
};

// A cell of a slot's key table: the first record of the key, and the high
// half of its hash, so that a probe reads 8 bytes (a table of a batch's
// keys then fits the core's cache: its misses were a third of the pairing).
struct key_cell {
  uint32_t tag;
  int32_t first;  // -1: empty
};

struct slot_state {
  tallies counts;
  region_sweep sweep;
  std::vector<std::pair<int64_t, int64_t>> blocks;
  std::vector<overlap_piece> record_pieces;
  std::vector<overlap_piece> pieces;
  std::vector<gene_overlap> genes;
  // The batch's records of pairs, their pieces and their keys (open
  // addressing, linear probing; kept from batch to batch, so allocated
  // once), and the lowest and highest position of those records.
  std::vector<slot_mate> mates;
  std::vector<overlap_piece> mate_pieces;
  std::vector<key_cell> cells;
  size_t n_keys = 0;
  uint64_t lowest = UINT64_MAX, highest = 0;
  // The batch these hold (they are cleared by the slot's first record of
  // the next one, on its own thread), and the first records of the keys
  // of which a record waits, kept as they change so that the meeting after
  // the batch finds them without a walk over every key.
  uint64_t batch = UINT64_MAX;
  std::vector<int32_t> opens;

  mapped_part part(int32_t i) const {
    const slot_mate& m = mates[size_t(i)];
    mapped_part p = part_of(*m.core, m.tags.nh, m.unmapped);
    p.pieces = mate_pieces.data() + m.pieces_at;
    p.n_pieces = m.n_pieces;
    return p;
  }

  mate_key key(int32_t i) const {
    const slot_mate& m = mates[size_t(i)];
    return key_of(*m.core, m.name, m.tags);
  }

  // The first record of the key in the slot, or -1.
  int32_t find_key(uint64_t hash, const mate_key& key) const {
    if (cells.empty()) return -1;
    return cells[probe(hash, key)].first;
  }

  // Adds record i (the last of mates) to the table; the first record of
  // its key, i itself when the key is new.
  int32_t add_to_key(int32_t i, const mate_key& key) {
    if (2 * (n_keys + 1) > cells.size()) grow();
    const uint64_t hash = mates[size_t(i)].hash;
    key_cell& cell = cells[probe(hash, key)];
    if (cell.first < 0) {
      cell = {uint32_t(hash >> 32), i};
      ++n_keys;
    }
    return cell.first;
  }

  // Visits the first record of every key.
  template <class Visit>
  void for_each_key(Visit&& visit) {
    for (const key_cell& cell : cells)
      if (cell.first >= 0) visit(cell.first);
  }

  // Sets what waits for the key of first record `first` (-1: nothing),
  // keeping `opens` in step.
  void set_open(int32_t first, int32_t open) {
    slot_mate& head = mates[size_t(first)];
    if (open >= 0 && head.open < 0) {
      head.listed_at = int32_t(opens.size());
      opens.push_back(first);
    } else if (open < 0 && head.open >= 0) {
      const int32_t moved = opens.back();
      opens[size_t(head.listed_at)] = moved;
      mates[size_t(moved)].listed_at = head.listed_at;
      opens.pop_back();
    }
    head.open = open;
  }

  void clear_batch() {
    mates.clear();
    mate_pieces.clear();
    opens.clear();
    if (n_keys) std::fill(cells.begin(), cells.end(), key_cell{0, -1});
    n_keys = 0;
    lowest = UINT64_MAX;
    highest = 0;
  }

 private:
  size_t probe(uint64_t hash, const mate_key& key) const {
    const size_t mask = cells.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const key_cell& cell = cells[at];
      if (cell.first < 0) return at;
      if (cell.tag == uint32_t(hash >> 32) && mates[size_t(cell.first)].hash == hash &&
          this->key(cell.first) == key)
        return at;
    }
  }

  void grow() {
    std::vector<key_cell> old(std::max<size_t>(4096, 2 * cells.size()), key_cell{0, -1});
    old.swap(cells);
    const size_t mask = cells.size() - 1;
    for (const key_cell& cell : old) {
      if (cell.first < 0) continue;
      size_t at = mates[size_t(cell.first)].hash & mask;
      while (cells[at].first >= 0) at = (at + 1) & mask;
      cells[at] = cell;
    }
  }
};

bool same_read(const mapped_part& a, const mapped_part& b) {
  return (a.flag & flag_second) == (b.flag & flag_second);
}

// A record met after `waiting` (null: nothing waits): a second copy of the
// waiting read makes that one count alone, a mate makes the pair. True when
// the record waits afterwards.
bool meet(const fragment_rules& rules, const mapped_part* waiting, const mapped_part& mate,
          tallies& out, std::vector<overlap_piece>& pieces, std::vector<gene_overlap>& genes) {
  if (!waiting) return true;
  if (same_read(*waiting, mate)) {
    rules.assign_fragment(waiting, nullptr, out, pieces, genes);
    return true;
  }
  rules.assign_fragment(waiting, &mate, out, pieces, genes);
  return false;
}

// A mate waiting past the end of its slot: a copy of what the counting
// needs of it, since its batch's buffer is filled anew.
struct kept_mate {
  uint64_t hash;
  bam_core core;
  std::string name;
  counting_tags tags;
  bool unmapped;
  std::vector<overlap_piece> pieces;

  mate_key key() const { return key_of(core, name.data(), tags); }
  mapped_part part() const {
    mapped_part p = part_of(core, tags.nh, unmapped);
    p.pieces = pieces.data();
    p.n_pieces = uint32_t(pieces.size());
    return p;
  }
  // The positions of both reads of its key: a record of the key starts at
  // one of them.
  std::array<uint64_t, 2> positions() const {
    const mate_key k = key();
    return {position_key(k.fields[0], k.fields[1]), position_key(k.fields[2], k.fields[3])};
  }
};

// The mates kept across slots, found by hash and by position. Few in a
// sorted file (the pairs across a slot's end, the mates far apart); many
// in an unsorted one.
class kept_mates {
 public:
  uint32_t add(kept_mate mate) {
    uint32_t id;
    if (free_.empty()) {
      id = uint32_t(mates_.size());
      mates_.push_back(std::move(mate));
      live_.push_back(true);
    } else {
      id = free_.back();
      free_.pop_back();
      mates_[id] = std::move(mate);
      live_[id] = true;
    }
    by_hash_.emplace(mates_[id].hash, id);
    for (uint64_t at : mates_[id].positions()) by_position_.emplace(at, id);
    return id;
  }

  void remove(uint32_t id) {
    const kept_mate& m = mates_[id];
    erase_one(by_hash_, m.hash, id);
    for (uint64_t at : m.positions()) erase_one(by_position_, at, id);
    mates_[id] = kept_mate();
    live_[id] = false;
    free_.push_back(id);
  }

  const kept_mate& operator[](uint32_t id) const { return mates_[id]; }
  bool live(uint32_t id) const { return live_[id]; }
  size_t size() const { return by_hash_.size(); }

  // The kept mates with a position in [low, high], when there are at most
  // `limit` position entries there; false (ids left empty) when more.
  bool at_positions(uint64_t low, uint64_t high, size_t limit, std::vector<uint32_t>& ids) const {
    ids.clear();
    for (auto it = by_position_.lower_bound(low); it != by_position_.end() && it->first <= high;
         ++it) {
      if (ids.size() == limit) {
        ids.clear();
        return false;
      }
      ids.push_back(it->second);
    }
    return true;
  }

  // The kept mates of a hash.
  template <class Visit>
  void with_hash(uint64_t hash, Visit&& visit) const {
    auto range = by_hash_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) visit(it->second);
  }

  template <class Visit>
  void for_each(Visit&& visit) const {
    for (size_t id = 0; id < mates_.size(); ++id)
      if (live_[id]) visit(mates_[id]);
  }

 private:
  template <class Map, class Key>
  static void erase_one(Map& map, const Key& key, uint32_t id) {
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == id) {
        map.erase(it);
        return;
      }
  }

  std::vector<kept_mate> mates_;
  std::vector<bool> live_;
  std::vector<uint32_t> free_;
  std::unordered_multimap<uint64_t, uint32_t> by_hash_;
  std::multimap<uint64_t, uint32_t> by_position_;
};

// The meeting across slots, on the calling thread after each batch.
class mate_merge {
 public:
  mate_merge(const fragment_rules& rules, size_t n_groups) : rules_(rules) {
    counts.counts.assign(n_groups, 0);
    undone.counts.assign(n_groups, 0);
  }

  // Meetings found after the slots: added, and those of the slots that
  // are counted again: to subtract.
  tallies counts, undone;

  void merge_slot(slot_state& s) {
    if (s.mates.empty()) return;
    if (kept_.at_positions(s.lowest, s.highest, s.n_keys, candidates_)) {
      for (uint32_t id : candidates_) {
        if (!kept_.live(id)) continue;  // met already, by its other position
        const kept_mate& k = kept_[id];
        const int32_t first = s.find_key(k.hash, k.key());
        if (first >= 0) meet_kept(s, id, first);
      }
    } else {
      // More kept mates near the slot's records than keys in the slot.
      s.for_each_key([&](int32_t first) {
        const mate_key key = s.key(first);
        uint32_t found = UINT32_MAX;
        kept_.with_hash(s.mates[size_t(first)].hash, [&](uint32_t id) {
          if (found == UINT32_MAX && kept_[id].key() == key) found = id;
        });
        if (found != UINT32_MAX) meet_kept(s, found, first);
      });
    }
    for (int32_t first : s.opens) kept_.add(keep(s, s.mates[size_t(first)].open));
  }

  // Mates whose other half never came count alone.
  void finish() {
    kept_.for_each([&](const kept_mate& k) {
      const mapped_part part = k.part();
      rules_.assign_fragment(&part, nullptr, counts, pieces_, genes_);
    });
  }

 private:
  // The kept mate `id` meets the slot's first record of its key.
  void meet_kept(slot_state& s, uint32_t id, int32_t first) {
    const mapped_part waiting = kept_[id].part();
    const mapped_part first_part = s.part(first);
    if (same_read(waiting, first_part)) {
      rules_.assign_fragment(&waiting, nullptr, counts, pieces_, genes_);
    } else {
      replay(s, first, nullptr, undone);
      rules_.assign_fragment(&waiting, &first_part, counts, pieces_, genes_);
      s.set_open(first, replay(s, s.mates[size_t(first)].next, nullptr, counts));
    }
    kept_.remove(id);
  }

  // The slot's records of a key from `from` on, met in order after
  // `waiting`; the one that waits at the end, or -1.
  int32_t replay(const slot_state& s, int32_t from, const mapped_part* waiting, tallies& out) {
    int32_t open = -1;
    mapped_part held;
    if (waiting) held = *waiting;
    bool holding = waiting != nullptr;
    for (int32_t i = from; i >= 0; i = s.mates[size_t(i)].next) {
      const mapped_part part = s.part(i);
      if (meet(rules_, holding ? &held : nullptr, part, out, pieces_, genes_)) {
        held = part;
        holding = true;
        open = i;
      } else {
        holding = false;
        open = -1;
      }
    }
    return open;
  }

  static kept_mate keep(const slot_state& s, int32_t i) {
    const slot_mate& m = s.mates[size_t(i)];
    const mate_key key = s.key(i);
    const overlap_piece* pieces = s.mate_pieces.data() + m.pieces_at;
    return {m.hash, *m.core, std::string(m.name, key.name_size), m.tags, m.unmapped,
            std::vector<overlap_piece>(pieces, pieces + m.n_pieces)};
  }

  const fragment_rules& rules_;
  kept_mates kept_;
  std::vector<uint32_t> candidates_;
  std::vector<overlap_piece> pieces_;
  std::vector<gene_overlap> genes_;
};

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
    // mates of a batch all halve, which keeps the call within the memory
    // featureCounts takes at 8 threads (a rise of about 135 MB for reads
    // and 165 for pairs). The price is twice the passes, and so twice the
    // waits at their ends: on a busy host about 10 to 15 % more CPU at 8
    // threads, which the wall time shows only when the host is short of
    // cores.
    reader.pass_quantum = feature_pass_quantum;
    if (request.reader_setup) request.reader_setup(reader);
  };
  bam_scan scan(tuned, status);
  scan.set_fields(record_fields::name | record_fields::cigar | record_fields::tags);
  if (!scan.open()) return false;
  feature_index index;
  if (!index.build(features, scan.ref_names(), status, int(scan.threads()))) return false;
  features = feature_table();

  const unsigned slots = scan.threads();
  const size_t n_groups = index.n_groups();
  const size_t n_refs = scan.ref_names().size();
  const record_filter& filter = scan.filter();
  const fragment_rules rules(options);
  std::vector<slot_state> state(slots);
  for (slot_state& s : state) s.counts.counts.assign(n_groups, 0);
  mate_merge merge(rules, n_groups);
  uint64_t batch_number = 0;  // changed only between the batches' parallel regions

  // A part of a split call counting fragments: its passes (part_mates.h).
  std::unique_ptr<part_mates> part_passes;
  if (request.part && options.paired) part_passes.reset(new part_mates(*request.part, slots));

  auto on_record = [&](unsigned slot, bam_record& view) {
    const bam_core& core = *view.core;
    slot_state& s = state[slot];
    // Which part counts a paired record is settled before the filter, so
    // that a mate the filter drops leaves its pair to the same part.
    if (part_passes && !part_passes->takes(slot, core)) return;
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
    const counting_tags tags = tags_of(view, options.paired);
    if (unmapped) {
      s.record_pieces.clear();
    } else {
      collect_pieces(index, view, s.sweep, s.blocks, s.record_pieces);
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
    if (s.batch != batch_number) {
      s.clear_batch();
      s.batch = batch_number;
    }
    const mate_key key = key_of(core, view.read_name(), tags);
    const int32_t i = int32_t(s.mates.size());
    s.mates.push_back({view.core, view.read_name(), tags, key.hash(),
                       uint32_t(s.mate_pieces.size()), uint32_t(s.record_pieces.size()), -1, i,
                       -1, -1, unmapped});
    s.mate_pieces.insert(s.mate_pieces.end(), s.record_pieces.begin(), s.record_pieces.end());
    const uint64_t at = position_key(core.refID, core.pos);
    s.lowest = std::min(s.lowest, at);
    s.highest = std::max(s.highest, at);
    const int32_t first = s.add_to_key(i, key);
    if (first == i) {  // the key's first record waits
      s.set_open(i, i);
      return;
    }
    slot_mate& head = s.mates[size_t(first)];
    s.mates[size_t(head.last)].next = i;
    head.last = i;
    if (head.open < 0) {
      s.set_open(first, i);
      return;
    }
    const mapped_part waiting = s.part(head.open);
    s.set_open(first, meet(rules, &waiting, s.part(i), s.counts, s.pieces, s.genes) ? i : -1);
  };

  // After each batch the slots meet in file order.
  auto merge_slots = [&] {
    if (!options.paired) return;
    for (slot_state& s : state)
      if (s.batch == batch_number) merge.merge_slot(s);
    ++batch_number;
  };

  if (!scan.run("BAM decompression failed while counting features", on_record, merge_slots))
    return false;
  if (part_passes && !count_part_mates(*part_passes, tuned, scan.ref_names(), slots, options,
                                       status, on_record, merge_slots))
    return false;
  merge.finish();

  std::vector<uint64_t> totals(n_groups, 0);
  auto add = [&](const tallies& t) {
    for (size_t g = 0; g < n_groups; ++g) totals[g] += t.counts[g];
    for (int a = 0; a < n_assignments; ++a) out.summary[a] += t.summary[a];
  };
  for (const slot_state& s : state) add(s.counts);
  add(merge.counts);
  // Unsigned arithmetic wraps, so what was counted twice and subtracted
  // comes out exact whatever the order.
  for (size_t g = 0; g < n_groups; ++g) totals[g] -= merge.undone.counts[g];
  for (int a = 0; a < n_assignments; ++a) out.summary[a] -= merge.undone.summary[a];
  out.counts.resize(n_groups);
  for (size_t g = 0; g < n_groups; ++g) out.counts[g] = double(totals[g]) / double(count_unit);
  return true;
}
