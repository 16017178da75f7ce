// The floor of CRAM input: htslib alone decoding every record of a CRAM
// file with the fields a routine asks for, in a thread pool of T threads
// whose queue holds as many containers as the package's own decoder's, and
// nothing done with the records. No routine reading through htslib can be
// faster than this on the same file and thread count.
//
//   cram_decode_floor FILE.cram THREADS FIELDS [REFERENCE.fa]
//
// FIELDS: "none" (the fixed fields, as MAPQ asks), "cigar" (as coverage and
// counts ask), "cigar-nomate" (the CIGAR without the mate fields and the
// template length), "read" (name, CIGAR, bases and qualities, as bam_read
// of every field without tags asks), "all" (every field and the tags).
// MD and NM are not rebuilt ("all-md" rebuilds them). Prints the records
// decoded and the seconds of the decoding loop (after the header).
//
// Built by bench_cram.R: g++ -O2 cram_decode_floor.cpp $(pkg-config --cflags --libs htslib)
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE.cram THREADS none|cigar|cigar-nomate|read|all|all-md [REFERENCE.fa]\n",
                 argv[0]);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  const std::string mode = argv[3];
  const int fixed = SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_RNEXT | SAM_PNEXT | SAM_TLEN;
  int fields = fixed;
  if (mode == "cigar") fields |= SAM_CIGAR;
  if (mode == "cigar-nomate") fields = SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_CIGAR;
  if (mode == "read") fields |= SAM_QNAME | SAM_CIGAR | SAM_SEQ | SAM_QUAL;
  if (mode == "all" || mode == "all-md") fields = 0xfff;  // every SAM_* field
  samFile* in = hts_open(argv[1], "r");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  if (argc > 4 && hts_set_fai_filename(in, argv[4]) != 0) return 1;
  hts_set_opt(in, CRAM_OPT_REQUIRED_FIELDS, fields);
  if (mode != "all-md") hts_set_opt(in, CRAM_OPT_DECODE_MD, 0);
  sam_hdr_t* header = sam_hdr_read(in);
  if (!header) return 1;
  htsThreadPool pool = {nullptr, 0};
  if (threads > 1) {
    pool.pool = hts_tpool_init(threads);
    pool.qsize = std::max(2, threads / 2);
    if (!pool.pool || hts_set_opt(in, HTS_OPT_THREAD_POOL, &pool) != 0) return 1;
  }
  bam1_t* record = bam_init1();
  const auto start = std::chrono::steady_clock::now();
  long long records = 0;
  int rc;
  while ((rc = sam_read1(in, header, record)) >= 0) ++records;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bam_destroy1(record);
  sam_hdr_destroy(header);
  hts_close(in);
  if (pool.pool) hts_tpool_destroy(pool.pool);
  if (rc < -1) {
    std::fprintf(stderr, "decoding failed after %lld records\n", records);
    return 1;
  }
  std::printf("%lld %.3f\n", records, seconds);
  return 0;
}
