// CRAM (3.0, 3.1) and SAM text (plain or bgzipped) as a record_source:
// htslib decodes them, in its own thread pool, and every decoded record is
// written out as the bytes a BAM file would hold for it, so the batches and
// the engines take it as they take a BAM record. Local BAM files never come
// here: they keep their own reader. Remote files (reader/blocks/
// remote_location.h) of all three kinds do, read by htslib's hFILE
// back-ends.
//
// Contract: prepare_htslib() runs once, when the library is loaded, before
// any source opens. A source is opened, read and destroyed on the calling
// thread (htslib's pool decodes between calls); every line it has to say
// goes to the status it was opened with, which must outlive it. htslib's
// own log is off for the process (set once by prepare_htslib): the
// installed htslib has no way to hand its lines to a caller, so each
// failure it reports by a return code is explained by a diagnostic line of
// ours.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "call/call_status.h"
#include "reader/sources/record_source.h"
#include "regions/which_regions.h"

struct hts_source_options {
  std::string path;
  // FASTA file (with its .fai index beside it) holding the references the
  // CRAM file was made with; empty: htslib's own search (REF_CACHE,
  // REF_PATH, the UR field of @SQ), kept off the network (see below).
  std::string reference;
  unsigned threads = 1;                      // decoding threads, at least 1
  unsigned fields = record_fields::all;      // what the engine reads
  // With regions and a .crai index (`index`), only the containers that can
  // hold records overlapping them are decoded (records that start in one
  // region and reach into another come once, in file order). The engine
  // still tests every record against its regions: these only spare
  // decoding, so they must cover every record the engine keeps. Without an
  // index, or for SAM, every record is decoded. These are the call's regions
  // as asked: entries marked missing, starting below 1 or ending before
  // their start are left out.
  region_request regions;
  // The .crai of a CRAM file to read `regions` through; empty: none. It is
  // checked against the file first (crai_index.h); one that cannot be the
  // file's index fails the open when `index_required`, and otherwise
  // leaves a warning and every record decoded. For a remote file: the local
  // copy of its index (BAI, CSI or .crai) from the cache, or empty: for BAM
  // the index beside it, which htslib reads into memory.
  std::string index;
  bool index_required = false;
};

// What htslib needs for the whole process, set once at load: its log level
// off (nothing of it reaches the console) and a local REF_PATH (see
// keep_reference_search_local). Never called while a source is open.
void prepare_htslib();

// Opens the file and reads its header. Returns null on failure, with the
// cause (naming the file, and what to pass when it is the reference) in
// status.log; the caller decides the call's failure message. The source
// appends its later lines to the same log.
std::unique_ptr<record_source> open_hts_record_source(const hts_source_options& options,
                                                      call_status& status);

// The decoder for a file that turns out to be CRAM or SAM, for
// scan_request::decoded_source: the BAM reader's open tells the kind from
// the file's first bytes and opens every other file itself (or refuses it,
// saying what it is).
// `regions` are the call's regions as asked (hts_source_options::regions).
source_maker record_source_for(const std::string& reference,
                               const region_request& regions = region_request());

// Gives the decoder that `maker` makes (one record_source_for returned; any
// other maker is left as it is) the .crai to read its regions through (for
// a remote file: its index of any kind, the cached copy). The read plan
// calls it once it has found the index and knows whether the call requires
// it.
void use_cram_index(source_maker& maker, const std::string& index, bool required);

// htslib looks for a CRAM reference it cannot find on disk on a public
// server when REF_PATH is unset or empty. A library must not download
// behind its caller's back, so when REF_PATH is unset or empty it is set,
// for this process, to the local cache htslib would otherwise fill
// ($REF_CACHE, else the hts-ref folder of the user's cache directory); a
// REF_PATH the user set, a URL included, is left as it is. Returns the
// value in force.
std::string keep_reference_search_local();
