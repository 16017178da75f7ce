// Which paired records one part of a split fragment count takes, so that
// the parts together count every fragment exactly as one pass would.
//
// Mates pair only when each names the other's position (RNEXT, PNEXT), so
// a pair's records lie at two positions A < B, and every record of the
// pair must be counted by one part. The part holding A takes them: in its
// first pass it reads its own records and notes, for each whose mate
// position B lies beyond it, the position pair (A, B); a second pass
// fetches the records at those B whose mate position is A.
//
// A record at B whose mate position A lies before the part, in another
// part, belongs there only if some record at A names B (else that part
// never looks at B, and the record, which can pair with nothing at A, is
// alone). So the part holding B defers such records in its first pass,
// reads the records at those A (a check pass) to see which pairs (A, B)
// exist, and counts the records of the others in a last pass.
//
// Contract: built on the calling thread; takes() and found() are called by
// the slots' threads with their own slot; everything else between passes
// on the calling thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "reader/records/record_view.h"
#include "reader/records/sam_flags.h"
#include "regions/record_part.h"

class part_mates {
 public:
  enum class pass { first, beyond, check, lone };
  using position_pair = std::pair<sort_key, sort_key>;  // own position, mate's

  part_mates(const record_part& part, unsigned slots)
      : part_(part), slot_beyond_(slots), slot_lists_(slots) {
    beyond_rule_ = part;
    beyond_rule_.rule = part_rule::mates_beyond;
  }

  pass current = pass::first;

  // The selection of the scan of a pass: the part's own records in the
  // first and last, the records beyond it whose pair belongs to it in the
  // second; the check pass reads every record at the positions it reads.
  const record_part* scan_part() const {
    if (current == pass::beyond) return &beyond_rule_;
    if (current == pass::check) return nullptr;
    return &part_;
  }

  // Whether a record the scan of the current pass hands out is counted in
  // it (called before the filter, so that a mate the filter drops still
  // leaves its pair to the right part). A record that is not paired counts
  // in the first pass only.
  bool takes(unsigned slot, const bam_core& core) {
    if (!(core.flag & flag_paired)) return current == pass::first;
    const sort_key own = part_.own_key(core), mate = part_.mate_key(core);
    switch (current) {
      case pass::first:
        if (mate < own && !part_.holds(mate)) {
          slot_lists_[slot].emplace_back(mate, own);  // deferred: checked at A
          return false;
        }
        if (mate > own && !part_.holds(mate)) slot_beyond_[slot].emplace_back(own, mate);
        return true;
      case pass::beyond:
        return std::binary_search(beyond_.begin(), beyond_.end(), position_pair(mate, own));
      case pass::lone:
        return std::binary_search(lone_.begin(), lone_.end(), position_pair(mate, own));
      case pass::check:
        return false;
    }
    return false;
  }

  // In the check pass: a record at A that names B.
  void found(unsigned slot, const bam_core& core) {
    if (!(core.flag & flag_paired)) return;
    const position_pair at(part_.own_key(core), part_.mate_key(core));
    if (std::binary_search(deferred_.begin(), deferred_.end(), at))
      slot_lists_[slot].push_back(at);
  }

  // After the first pass: the positions the second pass reads (the mates
  // beyond), and those the check pass reads (the deferred records' mates).
  void end_first_pass() {
    beyond_ = gathered(slot_beyond_);
    deferred_ = gathered(slot_lists_);
  }
  record_part beyond_positions() const { return positions(beyond_, false); }
  record_part check_positions() const { return positions(deferred_, true); }

  // After the check pass: the deferred pairs that no record at A names,
  // whose records the last pass counts, at their own positions.
  void end_check_pass() {
    const std::vector<position_pair> named = gathered(slot_lists_);
    lone_.clear();
    std::set_difference(deferred_.begin(), deferred_.end(), named.begin(), named.end(),
                        std::back_inserter(lone_));
  }
  record_part lone_positions() const { return positions(lone_, false); }

  bool any_beyond() const { return !beyond_.empty(); }
  bool any_deferred() const { return !deferred_.empty(); }
  bool any_lone() const { return !lone_.empty(); }

 private:
  record_part part_;
  record_part beyond_rule_;
  std::vector<std::vector<position_pair>> slot_beyond_;  // per slot: (A, B)
  std::vector<std::vector<position_pair>> slot_lists_;   // deferred, then found
  std::vector<position_pair> beyond_, deferred_, lone_;  // sorted, distinct

  static std::vector<position_pair> gathered(std::vector<std::vector<position_pair>>& lists) {
    std::vector<position_pair> out;
    for (auto& list : lists) {
      out.insert(out.end(), list.begin(), list.end());
      std::vector<position_pair>().swap(list);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // One-base windows at the second (or, with `first`, the first) position
  // of each pair.
  record_part positions(const std::vector<position_pair>& pairs, bool first) const {
    std::vector<sort_key> keys;
    keys.reserve(pairs.size());
    for (const position_pair& p : pairs) keys.push_back(first ? p.first : p.second);
    return part_at_positions(std::move(keys), part_.n_references());
  }
};
