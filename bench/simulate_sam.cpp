// Writes a realistic, unsorted SAM stream of paired 150-bp reads to stdout:
// several references of tens of Mb, proper TLEN on both mates, both strands,
// a MAPQ mixture, clipped / deleted / inserted / spliced reads, a share of
// unmapped mates and unmapped pairs, duplicates, QC failures, a few tags and
// Illumina-like quality strings. Deterministic for a given seed.
//
//   simulate_sam <records> [seed] | samtools sort ...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// SplitMix64: the state steps by a constant and each output is mixed from it. One generator feeds
// the whole run, so adding, removing or reordering a draw changes every record after it for the
// same seed.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Scales the top 32 bits into 0..n-1 without a division: top bits 0x80000000 with n = 1000 give
  // 500.
  uint32_t below(uint32_t n) { return (uint32_t)((next() >> 32) * n >> 32); }
  double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  // Sum of four uniforms: a cheap bell curve around `mean`.
  int bell(int mean, int half_width) {
    // The shifted sum lies between -2 and 2, so the spread is twice `half_width`: bell(320, 120)
    // runs from 80 to about 560.
    double u = unit() + unit() + unit() + unit() - 2.0;
    return mean + (int)(u * half_width);
  }
};

struct reference {
  const char* name;
  uint32_t length;
};

// The lengths are also the weights by which pick_reference spreads the pairs, so chrM gets about
// one pair in 11,000.
const reference references[] = {
    {"chr1", 60000000}, {"chr2", 48000000}, {"chr3", 36000000},
    {"chr4", 24000000}, {"chr5", 12000000}, {"chrM", 16569}};
const int n_references = sizeof(references) / sizeof(references[0]);
const int read_length = 150;

// One mate's alignment shape: CIGAR text and the reference bases it covers.
struct shape {
  char cigar[48];
  // Counts M, D and N bases; inserted and clipped bases cover no reference.
  int ref_span;
  int edits;
};

shape pick_shape(rng& r) {
  shape s;
  uint32_t k = r.below(1000);
  if (k < 850) {
    std::snprintf(s.cigar, sizeof s.cigar, "150M");
    s.ref_span = 150;
    s.edits = (int)r.below(3);
  } else if (k < 910) {  // soft clip on one end
    int clip = 3 + (int)r.below(40);
    if (r.chance(0.5))
      std::snprintf(s.cigar, sizeof s.cigar, "%dS%dM", clip, read_length - clip);
    else
      std::snprintf(s.cigar, sizeof s.cigar, "%dM%dS", read_length - clip, clip);
    s.ref_span = read_length - clip;
    s.edits = (int)r.below(3);
  } else if (k < 945) {  // deletion
    int left = 20 + (int)r.below(110), del = 1 + (int)r.below(6);
    std::snprintf(s.cigar, sizeof s.cigar, "%dM%dD%dM", left, del, read_length - left);
    s.ref_span = read_length + del;
    s.edits = del + (int)r.below(2);
  } else if (k < 965) {  // insertion
    int left = 20 + (int)r.below(100), ins = 1 + (int)r.below(5);
    std::snprintf(s.cigar, sizeof s.cigar, "%dM%dI%dM", left, ins, read_length - left - ins);
    s.ref_span = read_length - ins;
    s.edits = ins + (int)r.below(2);
  } else if (k < 995) {  // spliced
    // The left part is 10 to 139 bases, leaving at least 11 on the right. The gap reaches 20079,
    // so a span can reach 20229, which main's margin at the reference end has to cover.
    int left = 10 + (int)r.below(130), gap = 80 + (int)r.below(20000);
    std::snprintf(s.cigar, sizeof s.cigar, "%dM%dN%dM", left, gap, read_length - left);
    s.ref_span = read_length + gap;
    s.edits = (int)r.below(2);
  } else {  // hard clip: the stored bases are all aligned
    int clip = 10 + (int)r.below(60);
    std::snprintf(s.cigar, sizeof s.cigar, "%dH%dM", clip, read_length);
    s.ref_span = read_length;
    s.edits = (int)r.below(2);
  }
  return s;
}

int pick_mapq(rng& r) {
  uint32_t k = r.below(100);
  if (k < 78) return 60;
  if (k < 88) return 0;
  if (k < 91) return 1;
  if (k < 94) return 3 + (int)r.below(20);
  return 23 + (int)r.below(37);
}

const char bases[4] = {'A', 'C', 'G', 'T'};

void fill_sequence(rng& r, char* seq, int n) {
  for (int i = 0; i < n; i += 32) {
    // One 64-bit draw serves 32 bases at two bits each, so a 150-base read takes five draws. No
    // terminator is written; readers of the buffer must go by its length.
    uint64_t bits = r.next();
    for (int j = i; j < n && j < i + 32; ++j, bits >>= 2) seq[j] = bases[bits & 3];
  }
  if (r.chance(0.02)) seq[r.below(n)] = 'N';
}

// Illumina-like: high at the start, drifting down, with occasional dips.
void fill_qualities(rng& r, char* qual, int n) {
  int q = 37 + (int)r.below(4);
  for (int i = 0; i < n; ++i) {
    uint32_t k = r.below(100);
    if (k < 3)
      qual[i] = (char)(33 + 2 + r.below(12));
    else {
      // Falls on 17 draws in 100 and rises on 4, a net loss of about 13 per 100 bases, held
      // between 25 and 40. The dips above leave `q` alone, so the next base returns to the trend.
      if (k < 20 && q > 25) --q;
      if (k > 95 && q < 40) ++q;
      qual[i] = (char)(33 + q);
    }
  }
}

struct mate {
  int flag;
  const char* rname;
  long pos;  // 1-based, 0 when unplaced
  int mapq;
  const char* cigar;
  const char* rnext;
  long pnext;
  long tlen;
  int edits;
};

void write_record(std::string& out, const char* qname, const mate& m, const char* seq,
                  const char* qual, rng& r) {
  char line[160];
  // snprintf returns the full length even when it truncates, and that count is appended, so `line`
  // must stay longer than any prefix written here.
  int n = std::snprintf(line, sizeof line, "%s\t%d\t%s\t%ld\t%d\t%s\t%s\t%ld\t%ld\t", qname,
                        m.flag, m.rname, m.pos, m.mapq, m.cigar, m.rnext, m.pnext, m.tlen);
  out.append(line, n);
  out.append(seq, read_length);
  out.push_back('\t');
  out.append(qual, read_length);
  if (!(m.flag & 4)) {
    n = std::snprintf(line, sizeof line, "\tNM:i:%d\tAS:i:%d\tXS:i:%d", m.edits,
                      read_length - 5 * m.edits, (int)r.below(read_length));
    out.append(line, n);
  }
  // The read group must match the @RG ID in write_header.
  out.append("\tRG:Z:lane1\n");
}

void write_header(FILE* f) {
  std::fprintf(f, "@HD\tVN:1.6\tSO:unsorted\n");
  for (int i = 0; i < n_references; ++i)
    std::fprintf(f, "@SQ\tSN:%s\tLN:%u\n", references[i].name, references[i].length);
  std::fprintf(f, "@RG\tID:lane1\tSM:bench\tPL:ILLUMINA\n");
  std::fprintf(f, "@PG\tID:simulate_sam\tPN:simulate_sam\tVN:1\n");
}

int pick_reference(rng& r, uint64_t total) {
  // Walks the references as one concatenated genome: x = 100,000,000 passes chr1, leaves
  // 40,000,000 and lands in chr2. `total` must be the sum of the lengths.
  uint64_t x = (r.next() >> 16) % total;
  for (int i = 0; i < n_references; ++i) {
    if (x < references[i].length) return i;
    x -= references[i].length;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: simulate_sam <records> [seed]\n");
    return 2;
  }
  long records = std::atol(argv[1]);
  rng r{argc > 2 ? (uint64_t)std::atoll(argv[2]) : 20240601ULL};
  uint64_t genome = 0;
  for (int i = 0; i < n_references; ++i) genome += references[i].length;

  write_header(stdout);
  std::string out;
  out.reserve(1 << 22);
  char qname[64], seq1[read_length], seq2[read_length], qual1[read_length], qual2[read_length];
  // Rounds up, so 5 records make 3 pairs and the last pair writes only its first mate.
  long pairs = (records + 1) / 2;
  for (long p = 0; p < pairs; ++p) {
    std::snprintf(qname, sizeof qname, "SIM:1:HBENCH:1:%ld:%u:%u", 1101 + p % 2000,
                  r.below(32000), r.below(40000));
    fill_sequence(r, seq1, read_length);
    fill_sequence(r, seq2, read_length);
    fill_qualities(r, qual1, read_length);
    fill_qualities(r, qual2, read_length);

    int extra = (r.chance(0.03) ? 1024 : 0) | (r.chance(0.005) ? 512 : 0);
    uint32_t kind = r.below(1000);
    mate a, b;
    if (kind < 3) {  // both unplaced: sorted to the end of the file
      // 77 is 1+4+8+64 and 141 is 1+4+8+128: paired, both mates unmapped, first and second in
      // pair.
      a = {77 | extra, "*", 0, 0, "*", "*", 0, 0, 0};
      b = {141 | extra, "*", 0, 0, "*", "*", 0, 0, 0};
    } else {
      int ref = pick_reference(r, genome);
      const reference& chr = references[ref];
      shape left = pick_shape(r), right = pick_shape(r);
      int fragment = r.bell(320, 120);
      if (fragment < 60) fragment = 60;
      // Keeps 30000 bases free after the start for spliced spans; a shorter reference draws from
      // its first half instead.
      long start = 1 + (long)r.below(chr.length > 30000 ? chr.length - 30000 : chr.length / 2);
      // Makes the right mate end on the fragment's last base: start 1000, fragment 320 and span
      // 150 give 1170, ending at 1319. A long splice would begin before the left mate, so it is
      // moved up to `start`.
      long right_pos = start + fragment - right.ref_span;
      if (right_pos < start) right_pos = start;
      long left_end = start + left.ref_span - 1, right_end = right_pos + right.ref_span - 1;
      // A spliced left mate can reach past the right one, so the template length runs to whichever
      // end is farther.
      long frag_end = left_end > right_end ? left_end : right_end;
      long tlen = frag_end - start + 1;
      bool first_left = r.chance(0.5);
      int mapq_left = pick_mapq(r), mapq_right = r.chance(0.8) ? mapq_left : pick_mapq(r);
      if (kind < 15) {  // one mate unmapped, placed at its mate
        int f1 = first_left ? 64 : 128, f2 = first_left ? 128 : 64;
        bool rev = r.chance(0.5);
        // `rev` is the mapped mate's strand: bit 16 here and bit 32 on its partner must agree.
        a = {1 | f1 | 8 | (rev ? 16 : 0) | extra, chr.name, start, mapq_left, left.cigar, "=",
             start, 0, left.edits};
        b = {1 | f2 | 4 | (rev ? 32 : 0) | extra, chr.name, start, 0, "*", "=", start, 0, 0};
      } else {
        bool proper = fragment < 1000 && !r.chance(0.02);
        // The left mate is forward and the right mate reverse (FR pairs),
        // with a few same-strand oddities.
        bool odd = r.chance(0.01);
        // An odd pair has both mates on one strand, reverse half the time.
        int left_rev = odd && r.chance(0.5) ? 16 : 0, right_rev = odd ? left_rev : 16;
        int base = 1 | (proper ? 2 : 0) | extra;
        int fl = first_left ? 64 : 128, fr = first_left ? 128 : 64;
        a = {base | fl | left_rev | (right_rev ? 32 : 0), chr.name, start, mapq_left,
             left.cigar, "=", right_pos, tlen, left.edits};
        b = {base | fr | right_rev | (left_rev ? 32 : 0), chr.name, right_pos, mapq_right,
             right.cigar, "=", start, -tlen, right.edits};
        if (right_pos == start) b.tlen = -tlen;
      }
    }
    write_record(out, qname, a, seq1, qual1, r);
    if (2 * p + 1 < records) write_record(out, qname, b, seq2, qual2, r);
    // Flushes with under 4096 bytes of the reserve left, more than one pair needs, so the buffer
    // does not regrow.
    if (out.size() > (1u << 22) - 4096) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
