// Decoding CRAM and SAM with htslib into BAM record bytes.
#include "reader/sources/hts_record_source.h"

#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <htslib/faidx.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>
#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "index/crai_index.h"
#include "reader/blocks/remote_location.h"
#include "reader/header/file_kind.h"

namespace {

// How many entries of a call's regions have a name, a start and an end; of
// those, the usable ones are not marked missing and do not end before their
// start.
size_t usable_size(const region_request& regions) {
  return std::min({regions.seqnames.size(), regions.starts.size(), regions.ends.size()});
}
bool usable_region(const region_request& regions, size_t i) {
  if (i < regions.missing.size() && regions.missing[i]) return false;
  return regions.ends[i] >= regions.starts[i];
}
bool any_usable_region(const region_request& regions) {
  for (size_t i = 0; i < usable_size(regions); ++i)
    if (usable_region(regions, i)) return true;
  return false;
}

constexpr uint32_t bam_fixed_bytes = 32;  // refID to tlen, after block_size
constexpr uint32_t bam_max_cigar_ops = 0xffff;
constexpr int max_qname_bytes = 255;
constexpr uint64_t fill_slack_bytes = uint64_t(1) << 20;
// The fixed fields, which every decode yields.
constexpr int fixed_sam_fields =
    SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_RNEXT | SAM_PNEXT | SAM_TLEN;

// Both write at `p` and return the position after what they wrote.
char* put_u32(char* p, uint32_t v) {
  const char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff),
                     char(v >> 24 & 0xff)};
  std::memcpy(p, b, 4);
  return p + 4;
}

char* put_bytes(char* p, const uint8_t* from, size_t n) {
  if (n) std::memcpy(p, from, n);
  return p + n;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

int sam_fields_of(unsigned fields) {
  int want = fixed_sam_fields;
  if (fields & record_fields::name) want |= SAM_QNAME;
  if (fields & record_fields::cigar) want |= SAM_CIGAR;
  if (fields & record_fields::sequence) want |= SAM_SEQ;
  if (fields & record_fields::qualities) want |= SAM_QUAL;
  if (fields & record_fields::tags) want |= SAM_AUX | SAM_RGAUX;
  // MD and NM are rebuilt from the sequence and the reference.
  if (fields & record_fields::md_nm) want |= SAM_AUX | SAM_SEQ | SAM_CIGAR;
  return want;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

const std::string pass_reference =
    "pass the FASTA file the CRAM file was made with (indexed with samtools faidx) as "
    "reference = \"ref.fa\"";

// MD5 of a reference sequence as @SQ M5 holds it: of its bases in upper
// case, characters outside '!' to '~' left out.
std::string sequence_md5(const char* seq, hts_pos_t len) {
  std::string clean;
  clean.reserve(size_t(len));
  for (hts_pos_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(seq[i]);
    if (c >= 33 && c <= 126) clean.push_back(char(std::toupper(c)));
  }
  hts_md5_context* md5 = hts_md5_init();
  if (!md5) return "";
  hts_md5_update(md5, clean.data(), clean.size());
  unsigned char digest[16];
  hts_md5_final(digest, md5);
  hts_md5_destroy(md5);
  char hex[33];
  hts_md5_hex(hex, digest);
  return hex;
}

class hts_record_source final : public record_source {
 public:
  // Every line the source has to say goes to `status` (the call's, given at
  // open), which outlives the source.
  hts_record_source(const hts_source_options& options, call_status& status)
      : options_(options), status_(status) {}
  ~hts_record_source() override {
    if (iterator_) hts_itr_destroy(iterator_);
    if (index_) hts_idx_destroy(index_);
    if (record_) bam_destroy1(record_);
    if (header_) sam_hdr_destroy(header_);
    // The file first: its decoders run in the pool.
    if (file_) hts_close(file_);
    if (pool_.pool) hts_tpool_destroy(pool_.pool);
  }
  hts_record_source(const hts_record_source&) = delete;
  hts_record_source& operator=(const hts_record_source&) = delete;

  bool open(call_status& status);

  const std::vector<std::string>& reference_names() const override { return names_; }
  const std::vector<uint32_t>& reference_lengths() const override { return lengths_; }
  fill_result next_records(std::vector<char>& out, uint64_t want) override {
    return fill(out, want, status_);
  }
  uint64_t bytes_done() const override;
  uint64_t total_bytes() const override { return total_bytes_; }
  std::string header_text() const override {
    return header_ ? std::string(sam_hdr_str(header_), sam_hdr_length(header_)) : std::string();
  }

 private:
  fill_result fill(std::vector<char>& out, uint64_t want, call_status& status);
  bool check_reference_file(call_status& status);
  bool use_index_for_regions(call_status& status);
  bool use_remote_index(call_status& status);
  bool refuse_index(const std::string& why, call_status& status);
  std::vector<std::string> region_texts() const;
  void iterate_regions(std::vector<std::string>& texts);
  bool copy_references(call_status& status);
  bool append_record(std::vector<char>& out, call_status& status);
  void explain_decode_failure(call_status& status);
  std::string header_md5(const char* name);

  call_status& status_;
  hts_source_options options_;
  samFile* file_ = nullptr;
  sam_hdr_t* header_ = nullptr;
  bam1_t* record_ = nullptr;
  htsThreadPool pool_ = {nullptr, 0};
  hts_idx_t* index_ = nullptr;
  hts_itr_t* iterator_ = nullptr;
  bool cram_ = false;
  std::string kind_ = "SAM";
  std::vector<std::string> names_;
  std::vector<uint32_t> lengths_;
  uint64_t total_bytes_ = 0;
  uint64_t records_ = 0;
  bool at_end_ = false;
  int last_tid_ = -1;
  hts_pos_t last_pos_ = -1;
};

const char* const only_starts_like_cram =
    "The file starts as a CRAM file does, but htslib cannot read its file definition and "
    "header: it is damaged or truncated, or not a CRAM file";

// Why a read of a remote file failed, as far as errno tells.
std::string remote_failure_cause(int error) {
  if (error == 0) return ": the connection failed or the server sent less than it announced";
  return " (" + std::string(std::strerror(error)) +
         "): the connection failed, was dropped or the server sent less than it announced";
}

// Why hts_open failed. The path was opened and read once already, so errno
// names the cause only when it is one of opening a file; otherwise htslib
// failed on the first bytes, and errno holds whatever a call inside it left
// there ("Success", "Invalid argument"), which says nothing of the file.
std::string open_failure_line(const std::string& path, int error) {
  switch (error) {
    case ENOENT: case EACCES: case EISDIR: case EMFILE: case ENFILE: case ENOMEM: case EIO:
      return "htslib cannot open the file (" + std::string(std::strerror(error)) + ")";
    default: break;
  }
  if (sniff_path(path).kind == file_kind::cram) return only_starts_like_cram;
  return "htslib cannot read the start of the file as SAM text";
}

bool hts_record_source::check_reference_file(call_status& status) {
  const std::string& ref = options_.reference;
  if (!is_regular_file(ref)) {
    status.note("The reference " + quoted(ref) +
                                 " does not exist or is not a file; " + pass_reference);
    return false;
  }
  if (!is_regular_file(ref + ".fai")) {
    status.note("The reference " + quoted(ref) +
                                 " has no .fai index beside it; make one with: samtools faidx " +
                                 ref);
    return false;
  }
  return true;
}

bool hts_record_source::open(call_status& status) {
  const std::string& path = options_.path;
  total_bytes_ = size_of(path);
  const bool remote = is_remote_location(path);
  errno = 0;
  file_ = hts_open(path.c_str(), "r");
  if (!file_) {
    status.note(
        remote ? "htslib cannot read " + quoted(redacted_location(path)) + " (" +
                     std::string(std::strerror(errno)) + ")"
               : open_failure_line(path, errno));
    return false;
  }
  const htsFormat* format = hts_get_format(file_);
  cram_ = format->format == cram;
  if (remote && format->format == bam) {
    kind_ = "BAM";
    errno = 0;
    const int eof = hts_check_EOF(file_);
    if (eof == 0) {
      status.note(
          "The BAM file has no BGZF end-of-file block: it is truncated, or it changed on the "
          "server while it was read");
      return false;
    }
    if (eof < 0) {
      status.note("htslib cannot read the end of the remote file" +
                                   remote_failure_cause(errno));
      return false;
    }
  } else if (format->format != cram && format->format != sam) {
    status.note(sniff_path(path).kind == file_kind::cram
                                     ? only_starts_like_cram
                                     : "The file is neither CRAM nor SAM text");
    return false;
  }
  if (cram_) {
    kind_ = "CRAM";
    if (hts_check_EOF(file_) == 0) {
      status.note(
          "The CRAM file has no end-of-file container: it is truncated (copied or written "
          "only in part)");
      return false;
    }
    if (!options_.reference.empty()) {
      if (!check_reference_file(status)) return false;
      if (hts_set_fai_filename(file_, options_.reference.c_str()) != 0) {
        status.note("htslib cannot use the reference " +
                                     quoted(options_.reference) + "; " + pass_reference);
        return false;
      }
    }
    // The index's overlap test, and the engine's, need each record's end,
    // from its CIGAR.
    const int cigar = any_usable_region(options_.regions) ? SAM_CIGAR : 0;
    hts_set_opt(file_, CRAM_OPT_REQUIRED_FIELDS, sam_fields_of(options_.fields) | cigar);
    // htslib's default puts back the MD and NM tags the encoder dropped, where
    // the original records had them; 0 leaves them out.
    if (!(options_.fields & record_fields::md_nm)) hts_set_opt(file_, CRAM_OPT_DECODE_MD, 0);
  } else if (hts_check_EOF(file_) == 0) {
    status.note(
        "The bgzipped SAM file has no BGZF end-of-file block: it is truncated");
    return false;
  }
  errno = 0;
  header_ = sam_hdr_read(file_);
  if (!header_) {
    status.note("htslib cannot read the " + kind_ + " header" +
                                 (remote ? remote_failure_cause(errno) : std::string()));
    return false;
  }
  // After the header: htslib's threaded SAM parser starts reading as soon
  // as it has a pool, and would take the header lines for records.
  if (options_.threads > 1) {
    pool_.pool = hts_tpool_init(int(options_.threads));
    // htslib queues twice as many containers as threads by default, each
    // one decoded in full memory; half as many kept the decoding as fast
    // and took about a third off the peak of a threaded read.
    pool_.qsize = std::max(2, int(options_.threads) / 2);
    if (!pool_.pool || hts_set_opt(file_, HTS_OPT_THREAD_POOL, &pool_) != 0) {
      status.note("htslib could not start its decoding threads");
      return false;
    }
  }
  record_ = bam_init1();
  if (!record_) {
    status.note("Out of memory");
    return false;
  }
  if (!copy_references(status)) return false;
  if (remote) return use_remote_index(status);
  if (cram_ && !options_.index.empty()) return use_index_for_regions(status);
  return true;
}

// A remote file's index is the local copy the caller fetched into its cache
// (options_.index) or, for BAM, the one beside the file: without
// HTS_IDX_SAVE_REMOTE htslib keeps it in memory. htslib would save a remote
// .crai into the working folder whatever the flags, so a remote CRAM file
// without a cached index is decoded whole, as is any file without an index.
bool hts_record_source::use_remote_index(call_status& status) {
  std::vector<std::string> texts = region_texts();
  if (texts.empty()) return true;
  if (!options_.index.empty()) {
    index_ = sam_index_load2(file_, options_.path.c_str(), options_.index.c_str());
    if (!index_) return refuse_index("htslib cannot load it", status);
  } else if (!cram_) {
    index_ = sam_index_load3(file_, options_.path.c_str(), nullptr, HTS_IDX_SILENT_FAIL);
  }
  if (index_) iterate_regions(texts);
  return true;
}

// The usable regions as htslib's region texts; braces keep names with ':'
// or '-' in them whole.
std::vector<std::string> hts_record_source::region_texts() const {
  const region_request& regions = options_.regions;
  std::vector<std::string> texts;
  for (size_t i = 0; i < usable_size(regions); ++i) {
    if (!usable_region(regions, i)) continue;
    const int start = regions.starts[i];
    const int end = regions.ends[i];
    if (start < 1) continue;
    texts.push_back("{" + regions.seqnames[i] + "}:" + std::to_string(start) + "-" +
                    std::to_string(end));
  }
  return texts;
}

void hts_record_source::iterate_regions(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(&t[0]);
  iterator_ = sam_itr_regarray(index_, header_, pointers.data(), unsigned(pointers.size()));
}

// A .crai that cannot be the file's index fails the call when it is
// required, and is otherwise left unused with a warning: every record is
// then decoded, and the engine's own region test gives the same result.
bool hts_record_source::refuse_index(const std::string& why, call_status& status) {
  if (options_.index_required) {
    status.note("The index cannot be used: " + why);
    status.fail_on(options_.index, "Unusable CRAM index");
    return false;
  }
  status.warn("CRAM index '" + options_.index + "' not used: " + why +
              "; decoding the whole file instead");
  return true;
}

// The rows of the .crai are checked before htslib trusts them, also for a
// call whose engine decodes every record anyway (its regions apply after
// the decoding), so that a .crai the call was told to use is judged alike
// by every function. Regions that all lie outside the references leave no
// iterator, and every record is decoded as without an index.
bool hts_record_source::use_index_for_regions(call_status& status) {
  const std::string& crai = options_.index;
  const std::string why = crai_problem(options_.path, crai, names_.size());
  if (!why.empty()) return refuse_index(why, status);
  std::vector<std::string> texts = region_texts();
  if (texts.empty()) return true;
  index_ = sam_index_load2(file_, options_.path.c_str(), crai.c_str());
  if (!index_) return refuse_index("htslib cannot load it", status);
  iterate_regions(texts);
  return true;
}

bool hts_record_source::copy_references(call_status& status) {
  const int n = sam_hdr_nref(header_);
  names_.reserve(size_t(n));
  lengths_.reserve(size_t(n));
  for (int tid = 0; tid < n; ++tid) {
    const hts_pos_t len = sam_hdr_tid2len(header_, tid);
    if (len < 0 || len > hts_pos_t(INT32_MAX)) {
      status.note("Reference " + quoted(sam_hdr_tid2name(header_, tid)) +
                                   " is longer than a BAM record can address (2^31 - 1)");
      return false;
    }
    names_.emplace_back(sam_hdr_tid2name(header_, tid));
    lengths_.push_back(uint32_t(len));
  }
  return true;
}

// The record as bam_write1 lays it out: the name without the padding NULs
// htslib adds in memory, and a CIGAR of more than 65535 operations moved to
// a CG:B,I tag behind a placeholder "<l_seq>S<ref length>N", as BAM files
// store it.
bool hts_record_source::append_record(std::vector<char>& out, call_status& status) {
  const bam1_core_t& c = record_->core;
  const uint32_t name_len = uint32_t(c.l_qname) - c.l_extranul;
  if (int(name_len) > max_qname_bytes) {
    status.note("Record " + std::to_string(records_ + 1) +
                                 " has a name longer than a BAM record can hold (254 characters)");
    return false;
  }
  if (c.pos > INT32_MAX || c.mpos > INT32_MAX || c.mpos < INT32_MIN) {
    status.note("Record " + std::to_string(records_ + 1) +
                                 " lies beyond the positions a BAM record can hold");
    return false;
  }
  const bool long_cigar = c.n_cigar > bam_max_cigar_ops;
  const uint32_t cigar_bytes = 4 * c.n_cigar;
  const uint32_t rest = uint32_t(record_->l_data) - uint32_t(c.l_qname) - cigar_bytes;
  const uint32_t data_len = name_len + rest + (long_cigar ? 8 + 8 + cigar_bytes : cigar_bytes);
  // The record is written in place, in one growth of `out`: this copy runs
  // on the calling thread for every record, beside the engine's threads.
  const size_t at = out.size();
  out.resize(at + 4 + bam_fixed_bytes + data_len);
  char* p = out.data() + at;
  const uint32_t fixed[9] = {bam_fixed_bytes + data_len,
                             uint32_t(c.tid),
                             uint32_t(c.pos),
                             uint32_t(c.bin) << 16 | uint32_t(c.qual) << 8 | name_len,
                             uint32_t(c.flag) << 16 | (long_cigar ? 2u : c.n_cigar),
                             uint32_t(c.l_qseq),
                             uint32_t(c.mtid),
                             uint32_t(c.mpos),
                             uint32_t(c.isize)};
  for (uint32_t v : fixed) p = put_u32(p, v);
  const uint8_t* data = record_->data;
  p = put_bytes(p, data, name_len);
  if (!long_cigar) {
    put_bytes(p, data + c.l_qname, cigar_bytes + rest);
  } else {
    const uint32_t* cigar = bam_get_cigar(record_);
    p = put_u32(p, uint32_t(c.l_qseq) << 4 | BAM_CSOFT_CLIP);
    p = put_u32(p, uint32_t(bam_cigar2rlen(int(c.n_cigar), cigar)) << 4 | BAM_CREF_SKIP);
    p = put_bytes(p, data + c.l_qname + cigar_bytes, rest);
    const char tag[4] = {'C', 'G', 'B', 'I'};
    p = put_bytes(p, reinterpret_cast<const uint8_t*>(tag), 4);
    p = put_u32(p, c.n_cigar);
    put_bytes(p, data + c.l_qname, cigar_bytes);
  }
  return true;
}

record_source::fill_result hts_record_source::fill(std::vector<char>& out,
                                                          uint64_t want,
                                                          call_status& status) {
  bool appended = false;
  // Reserved once for the whole fill, with room for the record that ends
  // it: left to grow record by record, this buffer's reallocations added
  // 780 MB to the peak memory of reading every field at one thread.
  const uint64_t room = want + fill_slack_bytes;
  if (out.capacity() < room) out.reserve(room);
  // htslib's threaded SAM parser waits for ever when asked again after it
  // has reported the end.
  while (!at_end_ && out.size() < want) {
    const int rc = iterator_ ? sam_itr_multi_next(file_, iterator_, record_)
                             : sam_read1(file_, header_, record_);
    if (rc == -1) {
      at_end_ = true;
      break;
    }
    if (rc < -1) {
      explain_decode_failure(status);
      return fill_result::failed;
    }
    if (!append_record(out, status)) return fill_result::failed;
    ++records_;
    last_tid_ = record_->core.tid;
    last_pos_ = record_->core.pos;
    appended = true;
  }
  return appended ? fill_result::filled : fill_result::finished;
}

uint64_t hts_record_source::bytes_done() const {
  int64_t at = 0;
  if (cram_) {
    hFILE* h = cram_fd_get_fp(file_->fp.cram);
    at = h ? int64_t(htell(h)) : 0;
  } else if (file_->is_bgzf) {
    at = file_->fp.bgzf->block_address;
  } else {
    at = int64_t(htell(file_->fp.hfile));
  }
  if (at < 0) return 0;
  return uint64_t(at) < total_bytes_ ? uint64_t(at) : total_bytes_;
}

std::string hts_record_source::header_md5(const char* name) {
  kstring_t ks = KS_INITIALIZE;
  std::string md5;
  if (sam_hdr_find_tag_id(header_, "SQ", "SN", name, "M5", &ks) == 0 && ks.s) md5 = ks.s;
  ks_free(&ks);
  for (char& ch : md5) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return md5;
}

// htslib fails a record it cannot decode without saying why to its caller
// (its own log, which would go to the process's standard error, is off:
// see prepare_htslib), so the cause is
// looked for here: with a reference given, the first sequence from the
// last decoded one on that is missing from it or does not match @SQ M5.
void hts_record_source::explain_decode_failure(call_status& status) {
  std::string where = records_ == 0 ? "before its first record"
                                    : "after record " + std::to_string(records_);
  if (records_ > 0 && last_tid_ >= 0 && size_t(last_tid_) < names_.size())
    where += " (" + names_[size_t(last_tid_)] + ":" + std::to_string(last_pos_ + 1) + ")";
  if (!cram_) {
    status.note("htslib cannot parse the SAM text " + where);
    return;
  }
  status.note("htslib cannot decode the CRAM file " + where);
  const size_t first = last_tid_ > 0 ? size_t(last_tid_) : 0;
  if (!options_.reference.empty()) {
    faidx_t* fai = fai_load3(options_.reference.c_str(), nullptr, nullptr, 0);
    if (!fai) {
      status.note("The reference " + quoted(options_.reference) +
                                   " cannot be read; " + pass_reference);
      return;
    }
    for (size_t tid = first; tid < names_.size(); ++tid) {
      const char* name = names_[tid].c_str();
      const std::string expected = header_md5(name);
      if (!faidx_has_seq(fai, name)) {
        status.note("Sequence " + quoted(names_[tid]) +
                                     " is not in the reference " + quoted(options_.reference) +
                                     "; " + pass_reference);
        fai_destroy(fai);
        return;
      }
      if (expected.empty()) continue;
      hts_pos_t len = 0;
      char* seq = faidx_fetch_seq64(fai, name, 0, HTS_POS_MAX, &len);
      const std::string found = seq ? sequence_md5(seq, len) : "";
      std::free(seq);
      if (found != expected) {
        status.note(
            "Sequence " + quoted(names_[tid]) + " of the reference " +
            quoted(options_.reference) + " does not match the file's @SQ M5 (" + expected +
            "): it is another sequence under the same name; " + pass_reference);
        fai_destroy(fai);
        return;
      }
    }
    fai_destroy(fai);
    status.note(
        "The reference matches the file's @SQ M5 checksums, so the CRAM file itself is "
        "damaged (a container or block fails its checks)");
    return;
  }
  const std::string next = first < names_.size() ? names_[first] : std::string();
  std::string line = "Either the reference of the sequences from " +
                     (next.empty() ? std::string("the file's header") : quoted(next)) +
                     " on was not found (htslib searched REF_CACHE, REF_PATH and the @SQ UR "
                     "field, never the network), or the file is damaged; ";
  status.note(line + pass_reference);
}

}  // namespace

std::string keep_reference_search_local() {
  const char* set = std::getenv("REF_PATH");
  if (set && *set) return set;
  std::string local;
  const char* cache = std::getenv("REF_CACHE");
  if (cache && *cache) {
    local = cache;
  } else {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = xdg && *xdg ? std::string(xdg)
                             : home && *home ? std::string(home) + "/.cache"
                                             : std::string("/tmp");
    local = base + "/hts-ref/%2s/%2s/%s";
  }
  setenv("REF_PATH", local.c_str(), 1);
  return local;
}

void prepare_htslib() {
  hts_set_log_level(HTS_LOG_OFF);
  keep_reference_search_local();
}

std::unique_ptr<record_source> open_hts_record_source(const hts_source_options& options,
                                                      call_status& status) {
  auto source = std::make_unique<hts_record_source>(options, status);
  if (!source->open(status)) return nullptr;
  return source;
}

namespace {
// What record_source_for makes: a named type, so that use_cram_index can
// find it inside a source_maker and give it the index.
struct hts_source_maker {
  hts_source_options settings;  // all but the path, threads and fields

  std::unique_ptr<record_source> operator()(const std::string& file, unsigned threads,
                                            unsigned fields, call_status& status) const {
    hts_source_options options = settings;
    options.path = file;
    options.threads = threads;
    options.fields = fields;
    return open_hts_record_source(options, status);
  }
};
}  // namespace

source_maker record_source_for(const std::string& reference, const region_request& regions) {
  hts_source_maker maker;
  maker.settings.reference = reference;
  maker.settings.regions = regions;
  return maker;
}

void use_cram_index(source_maker& maker, const std::string& index, bool required) {
  hts_source_maker* hts = maker.target<hts_source_maker>();
  if (!hts) return;
  hts->settings.index = index;
  hts->settings.index_required = required;
}
