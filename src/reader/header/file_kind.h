// What a file given as BAM seems to be. CRAM and SAM files go to htslib's
// decoders instead of the BAM reader. Files of other kinds (plain gzip,
// bgzipped text, indexes, empty files) would otherwise fail deep
// in the BAM checks with a message about a truncated file; telling them
// apart from their first bytes lets the open say what the file is instead.
// Paths that are not regular files are refused before they are opened: a
// FIFO would block the open until a writer appears, deaf to interrupts.
//
// Contract: called on the calling thread by the reader's open (and by the
// interface, to route a CRAM or SAM file); what a refused file is comes
// back as text for the caller's log, nothing is printed.
#pragma once
#include <cstdint>
#include <string>

enum class file_kind {
  maybe_bam,       // BGZF holding BAM, or nothing else could be told: read on
  empty,
  sam_text,
  fastq_text,
  fasta_text,
  vcf_text,
  other_text,
  cram,
  bam_index,       // .bai (not compressed)
  csi_index,       // .csi (BGZF)
  tabix_index,     // .tbi (BGZF)
  other_binary,    // neither gzip nor anything above
  too_short,       // shorter than a BGZF block header, and not the start of one
};

enum class file_wrapping { none, plain_gzip, bgzf };

struct file_sniff {
  file_kind kind = file_kind::maybe_bam;
  file_wrapping wrapping = file_wrapping::none;
  uint64_t size = 0;       // of a too_short file
  bool text = false;       // a too_short file holds only text
};

// Bytes of the file's start that file_kind_of wants to see: one whole BGZF
// block (at most 64 KiB) and a little more.
constexpr uint64_t file_sniff_bytes = 65536 + 64;

// Tells the kind of a file from its first `n` bytes (`head`, at most
// file_sniff_bytes of them) and its size. Never reads beyond head + n.
file_sniff file_kind_of(const unsigned char* head, uint64_t n, uint64_t file_size);

// The kind of the file at `path` from its first bytes; maybe_bam when it
// cannot be read (the open then says why).
file_sniff sniff_path(const std::string& path);

// True for the kinds that htslib decodes instead of the BAM reader: CRAM,
// and SAM text, plain or compressed.
bool decoded_by_htslib(const file_sniff& sniff);

// "CRAM" or "SAM" for the kinds htslib decodes, else "BAM": the word the
// call's failure uses for the file.
std::string file_kind_name(const file_sniff& sniff);

// A failure message written for BAM files ("Failed to open BAM file", "BAM
// decompression failed while ...") in the words of a file of kind `name`
// ("Failed to open CRAM file", "CRAM decoding failed while ..."); BAM
// messages are returned as they are.
std::string message_for_file_kind(const std::string& message, const std::string& name);

// The line that says why the file is refused (what it seems to be, and that
// a BAM file is needed), or "" when the file is to be read as BAM.
std::string not_bam_message(const file_sniff& sniff);

// The line that says why the path is refused when it exists but is not a
// regular file (FIFO, device, socket, directory), or "" otherwise (a path
// that does not exist is left to the open, which fails on it).
std::string not_regular_file_message(const std::string& path);

// True when the n bytes at `head` start with a gzip member whose extra
// field holds a BGZF "BC" subfield (found among the other subfields).
bool starts_with_bgzf_header(const unsigned char* head, uint64_t n);
