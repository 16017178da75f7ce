// Reading a bigWig file back, for the tests and the fuzz target: opening an
// existing file (header, zoom headers, summary, chromosome list), the R-tree
// of its blocks, and the intervals of a region, all at once or in batches of
// blocks. Every field read from the file is checked against the file's size
// before it sizes an allocation or a read; block contents are checked
// against their own lengths before any item is read. Diagnostic lines go to
// the handle's messages.
#pragma once
#include <cstdint>

#include "bigwig/bigwig.h"

struct overlap_blocks {
  uint64_t n;
  uint64_t* offset;
  uint64_t* size;
};

struct interval_list {
  uint32_t l;
  uint32_t m;
  uint32_t* start;
  uint32_t* end;
  float* value;
};

struct interval_iterator {
  bigwig_file* bw;
  uint32_t tid;
  uint32_t start;
  uint32_t end;
  uint64_t offset;  // blocks already consumed
  uint32_t blocks_per_iteration;
  int with_string;  // bigBed only
  overlap_blocks* blocks;
  interval_list* intervals;
  void* entries;  // bigBed only, always NULL here
  void* data;     // == intervals, or NULL once exhausted
};


// A read-only handle (closed with bwClose), or NULL when the file cannot be
// opened or is not a readable bigWig file; `messages`, when given, gets the
// reason.
bigwig_file* bwOpenForReading(const char* fname, std::vector<std::string>* messages = nullptr);

overlap_blocks* bwGetOverlappingBlocks(bigwig_file* fp, const char* chrom, uint32_t start,
                                       uint32_t end);
void destroyBWOverlapBlock(overlap_blocks* b);
interval_list* bwGetOverlappingIntervalsCore(bigwig_file* fp, overlap_blocks* blocks,
                                             uint32_t tid, uint32_t start, uint32_t end);
interval_list* bwGetOverlappingIntervals(bigwig_file* fp, const char* chrom,
                                         uint32_t start, uint32_t end);
void bwDestroyOverlappingIntervals(interval_list* list);
interval_iterator* bwOverlappingIntervalsIterator(bigwig_file* fp, const char* chrom,
                                                  uint32_t start, uint32_t end,
                                                  uint32_t blocks_per_iteration);
interval_iterator* bwIteratorNext(interval_iterator* iter);
void bwIteratorDestroy(interval_iterator* iter);
rtree_index* bwReadIndex(bigwig_file* fp, uint64_t offset);
rtree_index* readRTreeIdx(bigwig_file* fp, uint64_t offset);
rtree_node* read_rtree_node(bigwig_file* fp, uint64_t offset);
