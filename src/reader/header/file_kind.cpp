// Telling a BAM file from the files that are mistaken for one, by their
// first bytes: the gzip wrapping (none, plain gzip, BGZF) first, then what
// the possibly inflated start holds.
#include "reader/header/file_kind.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "reader/bgzf/bgzf_block.h"

namespace {
constexpr uint64_t gzip_fixed_header = 12;  // up to and including XLEN
constexpr uint8_t gzip_flag_extra = 4;
// Enough of the content to tell text from binary and to see a first line.
constexpr uint64_t content_bytes = 4096;
// The smallest file that can hold one BGZF block header; anything shorter
// that is not recognised is left to the end-of-file check.
constexpr uint64_t bgzf_header_size = 18;
constexpr int sam_columns = 11;

bool starts_with(const unsigned char* p, uint64_t n, const char* text) {
  const uint64_t len = std::strlen(text);
  return n >= len && std::memcmp(p, text, len) == 0;
}

bool is_gzip(const unsigned char* p, uint64_t n) {
  return n >= 3 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 0x08;
}

// Whether the n bytes could be the cut-off start of a BGZF block header
// (a BAM file truncated to a few bytes).
bool prefix_of_bgzf_header(const unsigned char* p, uint64_t n) {
  return n < bgzf_header_size && std::memcmp(p, bgzf_magic, std::min<uint64_t>(n, 4)) == 0;
}

// Inflates the first gzip member of the n bytes (as far as they go) into at
// most content_bytes bytes. An undecodable start yields what came before.
std::vector<unsigned char> inflate_start(const unsigned char* p, uint64_t n) {
  std::vector<unsigned char> out(content_bytes);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0 && z.avail_in > 0) rc = inflate(&z, Z_NO_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

bool is_text(const unsigned char* p, uint64_t n) {
  if (n == 0) return false;
  for (uint64_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

// A SAM file starts with a header line, or (without header) with a record
// line of at least eleven tab-separated columns.
bool is_sam_text(const unsigned char* p, uint64_t n) {
  for (const char* tag : {"@HD\t", "@SQ\t", "@RG\t", "@PG\t", "@CO\t"})
    if (starts_with(p, n, tag)) return true;
  int columns = 1;
  for (uint64_t i = 0; i < n && p[i] != '\n'; ++i)
    if (p[i] == '\t') ++columns;
  return columns >= sam_columns;
}

file_kind content_kind(const unsigned char* p, uint64_t n, file_wrapping wrapping) {
  if (starts_with(p, n, "BAM\1")) return file_kind::maybe_bam;
  if (wrapping != file_wrapping::none) {
    if (starts_with(p, n, "CSI\1")) return file_kind::csi_index;
    if (starts_with(p, n, "TBI\1")) return file_kind::tabix_index;
  } else {
    if (starts_with(p, n, "CRAM")) return file_kind::cram;
    if (starts_with(p, n, "BAI\1")) return file_kind::bam_index;
  }
  if (!is_text(p, n)) return file_kind::other_binary;
  if (is_sam_text(p, n)) return file_kind::sam_text;
  if (starts_with(p, n, "##fileformat=VCF")) return file_kind::vcf_text;
  if (p[0] == '@') return file_kind::fastq_text;
  if (p[0] == '>') return file_kind::fasta_text;
  return file_kind::other_text;
}

std::string wrapped(const char* what, file_wrapping wrapping) {
  switch (wrapping) {
    case file_wrapping::plain_gzip: return std::string("gzip-compressed ") + what;
    case file_wrapping::bgzf: return std::string("BGZF-compressed ") + what;
    default: return what;
  }
}

}  // namespace

bool starts_with_bgzf_header(const unsigned char* p, uint64_t n) {
  if (n < gzip_fixed_header || !is_gzip(p, n) || !(p[3] & gzip_flag_extra)) return false;
  const uint64_t xlen = uint64_t(p[10]) | uint64_t(p[11]) << 8;
  const uint64_t end = std::min(n, gzip_fixed_header + xlen);
  uint64_t at = gzip_fixed_header;
  while (at + 4 <= end) {
    const uint64_t slen = uint64_t(p[at + 2]) | uint64_t(p[at + 3]) << 8;
    if (p[at] == 'B' && p[at + 1] == 'C' && slen == 2) return true;
    at += 4 + slen;
  }
  return false;
}

file_sniff file_kind_of(const unsigned char* head, uint64_t n, uint64_t file_size) {
  file_sniff sniff;
  if (file_size == 0) {
    sniff.kind = file_kind::empty;
    return sniff;
  }
  if (n == 0) return sniff;  // nothing could be read: left to the open
  if (prefix_of_bgzf_header(head, n)) return sniff;  // a cut-off BAM file
  if (is_gzip(head, n)) {
    sniff.wrapping =
        starts_with_bgzf_header(head, n) ? file_wrapping::bgzf : file_wrapping::plain_gzip;
    const std::vector<unsigned char> content = inflate_start(head, n);
    // A start that does not inflate is damage for the BAM checks to report.
    if (content.empty()) return sniff;
    sniff.kind = content_kind(content.data(), content.size(), sniff.wrapping);
    // BGZF data of no known kind is left to the header's magic check.
    if (sniff.kind == file_kind::other_binary && sniff.wrapping == file_wrapping::bgzf)
      sniff.kind = file_kind::maybe_bam;
    return sniff;
  }
  const uint64_t seen = std::min(n, content_bytes);
  sniff.kind = content_kind(head, seen, sniff.wrapping);
  // Too short for a BGZF block and not the start of one (that case returned
  // above): saying what the few bytes are beats a message about truncation.
  if ((sniff.kind == file_kind::other_binary || sniff.kind == file_kind::other_text) &&
      n < bgzf_header_size && n == file_size) {
    sniff.text = sniff.kind == file_kind::other_text;
    sniff.kind = file_kind::too_short;
    sniff.size = n;
  }
  return sniff;
}

file_sniff sniff_path(const std::string& path) {
  // Opening a FIFO would block until a writer appears.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  const uint64_t file_size = uint64_t(size);
  std::vector<unsigned char> head(std::min<uint64_t>(file_size, file_sniff_bytes));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  const uint64_t got = in.gcount() > 0 ? uint64_t(in.gcount()) : 0;
  return file_kind_of(head.data(), got, file_size);
}

bool decoded_by_htslib(const file_sniff& sniff) {
  return sniff.kind == file_kind::cram || sniff.kind == file_kind::sam_text;
}

std::string file_kind_name(const file_sniff& sniff) {
  if (sniff.kind == file_kind::cram) return "CRAM";
  if (sniff.kind == file_kind::sam_text) return "SAM";
  return "BAM";
}

std::string message_for_file_kind(const std::string& message, const std::string& name) {
  if (name == "BAM") return message;
  std::string out = message;
  // A decoder's records are decoded, not inflated block by block.
  const std::string inflating = "BAM decompression";
  size_t at = out.find(inflating);
  if (at != std::string::npos) return out.replace(at, inflating.size(), name + " decoding");
  at = out.find("BAM ");
  if (at != std::string::npos) out.replace(at, 3, name);
  return out;
}

std::string not_bam_message(const file_sniff& sniff) {
  const std::string needed = "a BAM file is needed";
  const file_wrapping w = sniff.wrapping;
  switch (sniff.kind) {
    case file_kind::maybe_bam:
      if (w == file_wrapping::plain_gzip)
        return "The file is gzip-compressed BAM data but not BGZF (BAM files are BGZF, a gzip "
               "variant in blocks); " + needed + ". Recompress it with: samtools view -b -o "
               "out.bam in.bam";
      return "";
    case file_kind::empty:
      return "The file is empty; " + needed;
    case file_kind::sam_text:
    case file_kind::cram:
      return "";  // read by htslib's decoders (decoded_by_htslib)
    case file_kind::fastq_text:
      return "The file seems to be " + wrapped("FASTQ text", w) + ", not BAM; " + needed +
             ". Unaligned reads can be stored as BAM with: samtools import -0 in.fastq -o out.bam";
    case file_kind::fasta_text:
      return "The file seems to be " + wrapped("FASTA text", w) + ", not BAM; " + needed;
    case file_kind::vcf_text:
      return "The file is " + wrapped("VCF text", w) + ", not BAM; " + needed;
    case file_kind::other_text:
      return "The file is " + wrapped("text", w) + " (such as BED), not BAM; " + needed;
    case file_kind::bam_index:
      return "The file is a BAM index (.bai), not a BAM file; " + needed +
             ": give the path of the indexed BAM file";
    case file_kind::csi_index:
      return "The file is a CSI index (.csi), not a BAM file; " + needed +
             ": give the path of the indexed BAM file";
    case file_kind::tabix_index:
      return "The file is a tabix index (.tbi), not a BAM file; " + needed;
    case file_kind::too_short:
      return "The file is not BGZF-compressed (" + std::to_string(sniff.size) +
             (sniff.size == 1 ? " byte of " : " bytes of ") + (sniff.text ? "text" : "binary data") +
             ")";
    case file_kind::other_binary:
      if (w == file_wrapping::plain_gzip)
        return "The file is gzip-compressed (not BGZF) and does not hold BAM data; " + needed;
      return "The file does not start with a BGZF block, so it is not BAM; " + needed;
  }
  return "";
}

std::string not_regular_file_message(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* what = S_ISFIFO(st.st_mode)   ? "a FIFO (named pipe)"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                                            : "not a regular file";
  return std::string("The path is ") + what +
         ", not a regular file; a BAM file is needed (BAM files are read by seeking, so streams "
         "cannot be read)";
}
