#include "alignments/mate_pairing.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

#include "reader/records/sam_flags.h"

namespace {
constexpr uint16_t bits_to_agree = 0x1F2;  // proper pair, strands, first/last, secondary

uint16_t swapped_bits(uint16_t flag) {
  return uint16_t((flag & 0x102) | ((flag & 0x10) << 1) | ((flag & 0x20) >> 1) |
                  ((flag & 0x40) << 1) | ((flag & 0x80) >> 1));
}

// What a record is (its own fields) and what its mate must be.
struct signature {
  int32_t ref, pos, mate_ref, mate_pos;
  uint16_t bits;
  bool operator<(const signature& o) const {
    return std::tie(ref, pos, mate_ref, mate_pos, bits) <
           std::tie(o.ref, o.pos, o.mate_ref, o.mate_pos, o.bits);
  }
  bool operator==(const signature& o) const {
    return ref == o.ref && pos == o.pos && mate_ref == o.mate_ref && mate_pos == o.mate_pos &&
           bits == o.bits;
  }
};

class mate_fields {
 public:
  explicit mate_fields(const alignment_columns& c) : c_(c), ref_(c.records) {
    size_t at = 0;
    for (size_t r = 0; r < c.seqnames.runs(); ++r)
      for (int32_t k = 0; k < c.seqnames.lengths[r]; ++k) ref_[at++] = c.seqnames.values[r] - 1;
  }
  // Reference ids are 0-based on both sides; a mate without a known
  // reference (-1) never equals a record's reference.
  signature own(int32_t i) const {
    return {ref_[i], c_.start[i], c_.mrnm[i], c_.mpos[i], uint16_t(c_.flag[i] & bits_to_agree)};
  }
  signature wanted(int32_t i) const {
    return {c_.mrnm[i], c_.mpos[i], ref_[i], c_.start[i], swapped_bits(uint16_t(c_.flag[i]))};
  }
  std::string_view name(int32_t i) const {
    return {c_.qname.entry(uint64_t(i)), size_t(c_.qname.length(uint64_t(i)))};
  }
  int32_t ref(int32_t i) const { return ref_[i]; }
  int32_t start(int32_t i) const { return c_.start[i]; }
  uint16_t flag(int32_t i) const { return uint16_t(c_.flag[i]); }

 private:
  const alignment_columns& c_;
  std::vector<int32_t> ref_;
};

// Records that repeat (the same pair written more than once) are left
// ambiguous by the classes; readGAlignmentPairs() still pairs some of them,
// by where they lie in the file: the ambiguous records of the group, in
// file order, form runs of records on one reference and start, and runs
// 0 and 1, 2 and 3, and so on, pair when each holds one record and the two
// are mates; a last run without a partner run (not the only run) is
// unmated. A pair written
// three times over as first, last, first, last,
// first, last thus makes three pairs, and written as three firsts then
// three lasts none.
void pair_repeats(const mate_fields& f, const int32_t* group, size_t size,
                  std::vector<int32_t>& mate, std::vector<char>& ambiguous) {
  std::vector<int32_t> left;  // file order: the group is sorted by position in the file
  for (size_t k = 0; k < size; ++k)
    if (ambiguous[group[k]]) left.push_back(group[k]);
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) in `left`
  for (size_t k = 0; k < left.size(); ++k) {
    if (k > 0 && f.ref(left[k]) == f.ref(left[k - 1]) && f.start(left[k]) == f.start(left[k - 1]))
      runs.back().second = k + 1;
    else
      runs.emplace_back(k, k + 1);
  }
  for (size_t r = 0; r + 1 < runs.size(); r += 2) {
    if (runs[r].second - runs[r].first != 1 || runs[r + 1].second - runs[r + 1].first != 1)
      continue;
    const int32_t i = left[runs[r].first], j = left[runs[r + 1].first];
    if (!(f.own(j) == f.wanted(i)) || !(f.own(i) == f.wanted(j))) continue;
    mate[i] = j;
    mate[j] = i;
    ambiguous[i] = ambiguous[j] = 0;
  }
  // A last run left without a partner run is unmated, not ambiguous,
  // unless it is the only run.
  if (runs.size() > 1 && runs.size() % 2 == 1)
    for (size_t k = runs.back().first; k < runs.back().second; ++k) ambiguous[left[k]] = 0;
}

// Mates within one group of records sharing a name (more than two).
void pair_group(const mate_fields& f, const int32_t* group, size_t size,
                std::vector<int32_t>& mate, std::vector<char>& ambiguous) {
  std::vector<std::pair<signature, int32_t>> sorted(size);
  for (size_t k = 0; k < size; ++k) sorted[k] = {f.own(group[k]), group[k]};
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto range_of = [&](const signature& s) {
    return std::equal_range(sorted.begin(), sorted.end(), std::pair<signature, int32_t>{s, 0},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  for (size_t k = 0; k < size; ++k) {
    const int32_t i = group[k];
    auto own = range_of(f.own(i));
    auto wanted = range_of(f.wanted(i));
    const auto own_count = own.second - own.first;
    const auto wanted_count = wanted.second - wanted.first;
    if (own_count == 1 && wanted_count == 1)
      mate[i] = wanted.first->second;
    else if (wanted_count >= 1)
      ambiguous[i] = 1;
  }
  pair_repeats(f, group, size, mate, ambiguous);
}
// Sorts `keys` on up to `threads` threads: equal slices sorted side by side,
// then merged pairwise, round by round. The keys are distinct, so the order
// is the one std::sort gives, whatever the thread count.
template <class Key>
void sort_distinct_keys(std::vector<Key>& keys, unsigned threads) {
  constexpr size_t smallest_parallel_sort = size_t(1) << 16;
  const size_t n = keys.size();
  const int parts = int(n < smallest_parallel_sort || threads < 2 ? 1 : threads);
  if (parts == 1) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<size_t> bounds(size_t(parts) + 1);
  for (int i = 0; i <= parts; ++i) bounds[size_t(i)] = n * size_t(i) / size_t(parts);
#pragma omp parallel for num_threads(parts) schedule(static, 1)
  for (int i = 0; i < parts; ++i)
    std::sort(keys.begin() + long(bounds[size_t(i)]), keys.begin() + long(bounds[size_t(i) + 1]));
  std::vector<Key> buffer(n);
  Key* from = keys.data();
  Key* to = buffer.data();
  for (int width = 1; width < parts; width *= 2) {
#pragma omp parallel for num_threads(parts) schedule(static, 1)
    for (int i = 0; i < parts; i += 2 * width) {
      const size_t lo = bounds[size_t(i)];
      const size_t mid = bounds[size_t(std::min(i + width, parts))];
      const size_t hi = bounds[size_t(std::min(i + 2 * width, parts))];
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo);
    }
    std::swap(from, to);
  }
  if (from != keys.data()) keys.swap(buffer);
}

uint64_t name_hash(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : name) {
    hash ^= uint8_t(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Within a run of equal hashes, names that differ are put into runs of
// their own (by name, then file position), so that every run of equal
// names is contiguous.
void separate_colliding_names(const mate_fields& f,
                              const std::vector<std::pair<uint64_t, int32_t>>& keyed,
                              std::vector<int32_t>& order) {
  const size_t n = order.size();
  for (size_t at = 0; at < n;) {
    size_t end = at + 1;
    bool mixed = false;
    while (end < n && keyed[end].first == keyed[at].first) {
      mixed = mixed || f.name(order[end]) != f.name(order[at]);
      ++end;
    }
    if (mixed)
      std::sort(order.begin() + long(at), order.begin() + long(end), [&](int32_t a, int32_t b) {
        const int c = f.name(a).compare(f.name(b));
        return c != 0 ? c < 0 : a < b;
      });
    at = end;
  }
}

// Each record's run: records that follow each other in the file on the same
// reference and start share one.
std::vector<int32_t> position_runs(const mate_fields& f, int32_t n) {
  std::vector<int32_t> run(static_cast<size_t>(n));
  int32_t current = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0 && (f.ref(i) != f.ref(i - 1) || f.start(i) != f.start(i - 1))) ++current;
    run[size_t(i)] = current;
  }
  return run;
}
}  // namespace

mate_pairs pair_mates(const alignment_columns& columns, unsigned threads) {
  const int32_t n = int32_t(columns.records);
  const mate_fields f(columns);
  // Records grouped by name: sorted by a 64-bit hash of the name (equal
  // hashes of different names are told apart below), then file position.
  std::vector<std::pair<uint64_t, int32_t>> keyed(static_cast<size_t>(n));
#pragma omp parallel for num_threads(threads < 1 ? 1 : threads) schedule(static)
  for (int32_t i = 0; i < n; ++i) keyed[size_t(i)] = {name_hash(f.name(i)), i};
  // The keys are distinct: they hold the record number.
  sort_distinct_keys(keyed, threads);
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) order[size_t(i)] = keyed[size_t(i)].second;
  separate_colliding_names(f, keyed, order);

  std::vector<int32_t> mate(static_cast<size_t>(n), -1);
  std::vector<char> ambiguous(static_cast<size_t>(n), 0);
  for (int32_t at = 0; at < n;) {
    int32_t end = at + 1;
    while (end < n && keyed[size_t(end)].first == keyed[size_t(at)].first &&
           f.name(order[end]) == f.name(order[at]))
      ++end;
    if (end - at == 2) {
      const int32_t i = order[at], j = order[at + 1];
      if (f.own(j) == f.wanted(i)) {
        mate[i] = j;
        mate[j] = i;
      }
    } else if (end - at > 2) {
      pair_group(f, order.data() + at, size_t(end - at), mate, ambiguous);
    }
    at = end;
  }

  mate_pairs pairs;
  for (int32_t i = 0; i < n; ++i) {
    if (ambiguous[i]) pairs.ambiguous.push_back(i);
    const uint16_t flag = f.flag(i);
    if (mate[i] >= 0 && (flag & flag_first) && !(flag & flag_second)) {
      pairs.first.push_back(i);
      pairs.last.push_back(mate[i]);
    }
  }
  // A missing start sorts last, as R's order() puts NA.
  auto start_key = [&](int32_t i) {
    return f.start(i) == na_integer ? int64_t(INT32_MAX) + 1 : int64_t(f.start(i));
  };
  // readGAlignmentPairs()' order: by the first mate's reference and start;
  // pairs that tie there by the run of records sharing a position in which
  // their later mate (in the file) lies, then by name in byte order, then by
  // the later mate's place in the file. The keys are gathered first so that
  // the sort compares them in place, and names only on a full tie.
  struct pair_key {
    int32_t ref;
    int64_t start;
    int32_t run, later, pair;
  };
  const std::vector<int32_t> run = position_runs(f, n);
  std::vector<pair_key> keys(pairs.first.size());
  for (size_t p = 0; p < keys.size(); ++p) {
    const int32_t first = pairs.first[p];
    const int32_t later = std::max(first, pairs.last[p]);
    keys[p] = {f.ref(first), start_key(first), run[size_t(later)], later, int32_t(p)};
  }
  std::sort(keys.begin(), keys.end(), [&](const pair_key& a, const pair_key& b) {
    if (a.ref != b.ref) return a.ref < b.ref;
    if (a.start != b.start) return a.start < b.start;
    if (a.run != b.run) return a.run < b.run;
    const int by_name = f.name(pairs.first[size_t(a.pair)]).compare(f.name(pairs.first[size_t(b.pair)]));
    if (by_name != 0) return by_name < 0;
    return a.later < b.later;
  });
  std::vector<int32_t> first(keys.size()), last(keys.size());
  for (size_t p = 0; p < keys.size(); ++p) {
    first[p] = pairs.first[size_t(keys[p].pair)];
    last[p] = pairs.last[size_t(keys[p].pair)];
  }
  pairs.first = std::move(first);
  pairs.last = std::move(last);
  return pairs;
}
