// Writes the starting corpora of the two fuzz targets: small BAM files (as
// files, and as decompressed streams for the wrapping mode) with records of
// every tag type, long and odd CIGARs, unmapped records and no references;
// files of other kinds; and bigWig files with the three section types and
// zoom levels.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bam_fixture.h"
#include "bigwig/bigwig.h"

namespace {

using fixture::bytes;

void save(const std::string& dir, const std::string& name, const bytes& content) {
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(content.data(), std::streamsize(content.size()));
}

bytes all_tags() {
  bytes t = fixture::tag_i("NM", 3) + fixture::tag_z("MD", "10") + fixture::tag_z("XE", "");
  t += "XAA!";
  t += "XCC";
  t.push_back(char(200));
  t += "XSs";
  fixture::put_u16(t, uint16_t(-7));
  t += "XUS";
  fixture::put_u16(t, 65000);
  t += "XIIabcd";
  t += "XFf";
  t.append("\0\0\x80\x3f", 4);
  t += fixture::tag_b_u32("XB", {1, 2, 3});
  t += "XbBc";
  fixture::put_i32(t, 2);
  t += "\x01\xff";
  return t;
}

bytes bam_stream(bool aligned) {
  const std::vector<fixture::reference> refs = {{"chr1", 100000}, {"chr2", 5000}};
  bytes s = fixture::header(aligned ? refs : std::vector<fixture::reference>{});
  for (int i = 0; i < 12; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i);
    r.pos = i * 37;
    r.ref_id = aligned ? i % 2 : -1;
    r.flag = aligned ? uint16_t(i % 3 == 0 ? 16 : 0) : 4;
    if (!aligned) r.cigar.clear();
    if (i == 3) r.cigar = {{'S', 2}, {'M', 5}, {'D', 3}, {'N', 100}, {'I', 1}, {'M', 2}};
    if (i == 5) r.tags = all_tags();
    if (i == 7) r.tags = fixture::tag_z("RG", "grp1");
    s += fixture::encode(r);
  }
  // A record whose CIGAR is kept in its CG tag (long CIGAR form).
  fixture::record longc;
  longc.name = "long";
  longc.cigar = {{'S', 10}, {'N', 20}};
  longc.tags = fixture::tag_b_u32("CG", {fixture::cigar_word('M', 6), fixture::cigar_word('D', 9),
                                         fixture::cigar_word('M', 4)});
  if (aligned) s += fixture::encode(longc);
  return s;
}

void bam_seeds(const std::string& dir) {
  for (bool aligned : {true, false}) {
    const bytes stream = bam_stream(aligned);
    const std::string tag = aligned ? "aligned" : "unaligned";
    save(dir, tag + "_file", bytes(1, '\0') + fixture::join(fixture::bgzf_blocks(stream, 200)) +
                                 fixture::eof_block());
    save(dir, tag + "_stream", bytes(1, char(3)) + stream);
    save(dir, tag + "_stream_threads", bytes(1, char(8)) + stream);
  }
  save(dir, "sam_text", bytes(1, '\0') + "@HD\tVN:1.6\nr1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n");
  save(dir, "bai", bytes(1, '\0') + bytes("BAI\1\0\0\0\0", 8));
}

void bigwig_seed(const std::string& path, uint32_t zooms) {
  bigwig_file* fp = bwOpenStream(std::fopen(path.c_str(), "w+b"), writer_settings());
  if (!fp) return;
  bwCreateHdr(fp, zooms);
  const char* names[] = {"a", "b", "c"};
  const uint32_t lengths[] = {100000, 5000, 300};
  fp->cl = bwCreateChromList(names, lengths, 3);
  bwWriteHdr(fp);
  const char* a[] = {"a", "a", "a"};
  uint32_t s[] = {10, 20, 400}, e[] = {15, 30, 900};
  float v[] = {1, 2, 3};
  bwAddIntervals(fp, a, s, e, v, 3);
  uint32_t span_starts[] = {1000, 1010};
  bwAddIntervalSpans(fp, "a", span_starts, 5, v, 2);
  bwAddIntervalSpanSteps(fp, "b", 100, 3, 10, v, 3);
  const char* c[] = {"c"};
  bwAddIntervals(fp, c, s, e, v, 1);
  // The zoom levels come from the runs of the same items (gaps of value 0).
  const float a_values[] = {0, 1, 0, 2, 0, 3, 0, 1, 0, 2};
  const int32_t a_lengths[] = {10, 5, 5, 10, 370, 500, 100, 5, 5, 5};
  const float b_values[] = {0, 1, 0, 2, 0, 3};
  const int32_t b_lengths[] = {100, 3, 7, 3, 7, 3};
  const float c_values[] = {0, 1};
  const int32_t c_lengths[] = {10, 5};
  const float* values[] = {a_values, b_values, c_values};
  const int32_t* run_lengths[] = {a_lengths, b_lengths, c_lengths};
  const int32_t counts[] = {10, 6, 2};
  fp->runs.real_values = values;
  fp->runs.lengths = run_lengths;
  fp->runs.counts = counts;
  bwFinalize(fp);
  fp->is_write = 0;
  bwClose(fp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds READER_CORPUS BIGWIG_CORPUS\n");
    return 2;
  }
  bam_seeds(argv[1]);
  bigwig_seed(std::string(argv[2]) + "/zoomed.bw", 2);
  bigwig_seed(std::string(argv[2]) + "/plain.bw", 0);
  return 0;
}
