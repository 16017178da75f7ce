// The BAM writer's engine: selection in the scan's slots, compression on
// the same threads after each batch, writing and indexing in order on the
// writer's own thread.
#include "bam_output/bam_write.h"
#include "bam_output/bam_outputs_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include "call/thread_rule.h"
#include "bam_output/bgzf_batch_writer.h"
#include "bam_output/bgzf_output.h"
#include "bam_output/write_all.h"
#include "outputs/output_file.h"
#include "reader/records/little_endian.h"
#include "reader/records/sam_flags.h"

namespace {

constexpr uint16_t flag_paired = 0x1;
constexpr uint16_t flag_first = 0x40;
constexpr uint16_t flag_last = 0x80;
constexpr uint16_t flag_not_primary = 0x100 | 0x800;

// The end of a record on its reference, as indexes and region queries take
// it: an unmapped record, or one whose CIGAR covers no base, covers one.
int64_t record_end(bam_record& view) {
  const bam_core& core = *view.core;
  if (core.flag & flag_unmapped) return int64_t(core.pos) + 1;
  const int64_t bases = view.reference_bases();
  return int64_t(core.pos) + (bases > 0 ? bases : 1);
}

std::string_view name_of(const bam_record& view) {
  const size_t length = view.core->l_read_name;
  return std::string_view(view.read_name(), length > 0 ? length - 1 : 0);
}

// '1' or '2' for the first or last segment of a template, '0' otherwise.
char segment_of(uint16_t flag) {
  const uint16_t both = flag & (flag_first | flag_last);
  return both == flag_first ? '1' : both == flag_last ? '2' : '0';
}

// Which records the call keeps, tested on the scan's threads.
class record_selection {
 public:
  bool build(const write_options& options, const std::vector<std::string>& ref_names,
             call_status& status) {
    filter_names_ = options.by_names;
    for (const std::string& name : options.names) names_.insert(name);
    use_regions_ = !options.regions.empty();
    if (!use_regions_) return true;
    if (!regions_.build(options.regions, status)) return false;
    if (!check_which_seqlevels(options.regions, ref_names, status)) return false;
    by_ref_.reset(new strand_regions_by_reference(regions_, ref_names));
    return true;
  }

  bool wanted(const record_filter& filter, bam_record& view, int64_t end) const {
    const bam_core& core = *view.core;
    if (!filter.passes(core)) return false;
    if (filter_names_ && names_.find(name_of(view)) == names_.end()) return false;
    if (!use_regions_) return true;
    if (core.refID < 0) return false;
    const regions_per_reference& refs = by_ref_->forward;
    if (size_t(core.refID) >= refs.size() || !refs[size_t(core.refID)]) return false;
    return refs[size_t(core.refID)]->first_overlap(int64_t(core.pos) + 1, end) >= 0;
  }

 private:
  bool filter_names_ = false;
  std::unordered_set<std::string_view> names_;  // views of the options' names
  bool use_regions_ = false;
  strand_regions regions_;
  std::unique_ptr<strand_regions_by_reference> by_ref_;
};

// The mates that a second pass adds: name and segment of each one wanted.
class mate_keys {
 public:
  // `record` as the file holds it (block_size first).
  void add_mate_of(const char* record) {
    const bam_core& core = *reinterpret_cast<const bam_core*>(record + 4);
    const uint16_t flag = core.flag;
    if (!(flag & flag_paired)) return;
    const char segment = segment_of(flag);
    if (segment == '0') return;
    std::string key(record + 36, core.l_read_name > 0 ? core.l_read_name - 1 : 0);
    key.push_back(segment == '1' ? '2' : '1');
    keys_.insert(std::move(key));
  }
  // A primary record whose name and segment a selected record asked for.
  bool is_wanted_mate(const bam_record& view, std::string& scratch) const {
    const uint16_t flag = view.core->flag;
    if (!(flag & flag_paired) || (flag & flag_not_primary) || keys_.empty()) return false;
    scratch.assign(view.read_name(), name_of(view).size());
    scratch.push_back(segment_of(flag));
    return keys_.count(scratch) != 0;
  }

 private:
  std::unordered_set<std::string> keys_;
};

void put_u32(std::string& out, uint32_t value) { append_le(out, value, 4); }

// The BAM header block: magic, text, then the reference list.
std::string header_bytes(const std::string& text, const std::vector<std::string>& names,
                         const std::vector<uint32_t>& lengths) {
  std::string out("BAM\1", 4);
  put_u32(out, uint32_t(text.size()));
  out += text;
  put_u32(out, uint32_t(names.size()));
  for (size_t r = 0; r < names.size(); ++r) {
    put_u32(out, uint32_t(names[r].size() + 1));
    out += names[r];
    out.push_back('\0');
    put_u32(out, lengths[r]);
  }
  return out;
}

// A descriptor of its own on what output_file opened (the temporary, or a
// device written in place).
int open_descriptor(const output_file& file) {
  if (file.fd() < 0) return ::open(file.write_path().c_str(), O_WRONLY | O_CLOEXEC);
  return fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
}

std::string index_path_of(const write_options& options) {
  if (options.index == output_index::none) return std::string();
  return options.destination + (options.index == output_index::csi ? ".csi" : ".bai");
}

// One output target: opened, or the status failed with the usual messages.
bool open_target(output_file& file, const std::string& path, bool overwrite,
                 call_status& status) {
  if (file.open(path, overwrite)) return true;
  if (file.target_exists()) {
    status.fail_on(path, "BAM file '" + path + "' already exists; use overwrite = TRUE to replace it");
  } else {
    status.note(file.error());
    status.fail_on(path, "could not open '" + path + "' for writing");
  }
  return false;
}

// A target that could not be put in place (and was left as it was).
bool commit_failed(const output_file& file, const std::string& path, call_status& status) {
  if (file.target_exists()) {
    status.fail_on(path, "BAM file '" + path + "' already exists; use overwrite = TRUE to replace it");
  } else {
    status.note(file.error());
    status.fail_on(path, "BAM writer: " + file.error() + " while writing '" + path + "'");
  }
  return false;
}

// Finds the mates of the selected records (the first pass of `mates`).
bool collect_mates(const scan_request& request, const write_options& options,
                   call_status& status, mate_keys& mates) {
  bam_scan scan(request, status);
  if (!scan.open()) return false;
  record_selection selection;
  if (!selection.build(options, scan.ref_names(), status)) return false;
  // The selected records of the batch, in the reader's buffer until the next.
  std::vector<std::vector<const char*>> slots(scan.threads());
  const record_filter& filter = scan.filter();
  return scan.run(
      "BAM decompression failed while writing the BAM file",
      [&](unsigned slot, bam_record& view) {
        if (selection.wanted(filter, view, record_end(view)))
          slots[slot].push_back(view.record);
      },
      [&] {
        for (std::vector<const char*>& records : slots) {
          for (const char* record : records) mates.add_mate_of(record);
          records.clear();
        }
      });
}

// Where a record of the writing pass goes in the index: its place on the
// reference and where its bytes lie in its slot's run of the batch. Kept
// until the write thread has added it (see write_records).
struct index_entry {
  int32_t ref;
  int32_t pos;
  int64_t end;
  uint64_t offset;
  uint32_t length;
  bool unmapped;
};

// Fails the status with the destination's write failure.
bool write_failed(const write_options& options, const std::string& error, call_status& status) {
  status.fail_on(options.destination,
                 "BAM writer: " + error + " while writing '" + options.destination + "'");
  return false;
}

// Waits for the write thread on every way out of the pass: its jobs use the
// pass's index entries.
struct writer_wait {
  bgzf_batch_writer& bgzf;
  ~writer_wait() { bgzf.wait(); }
};

// Compressed bytes of one pass of the reader over the whole file: the
// reader's own default per thread, but about this in all (at least 1 MiB
// per thread). The reader's buffers and the batch's compressed blocks grow
// with it; beyond it larger batches gain little.
constexpr uint64_t writer_pass_bytes = uint64_t(24) << 20;

uint64_t writer_quantum(unsigned threads) {
  return std::max(writer_pass_bytes / std::max(1u, threads), uint64_t(1) << 20);
}

// The writing pass: every wanted record (and wanted mate) to `bgzf`, each
// indexed when `index` is given. The scan's threads select the records of
// a batch into their slots' runs; after the batch, the writer packs and
// compresses the runs' blocks on the same threads and its write thread
// writes them and adds the batch's index entries while the next batch is
// read. The entries come in two sets, one filled by the scan while the
// write thread reads the other.
bool write_records(const scan_request& request, const write_options& options,
                   const mate_keys* mates, bgzf_batch_writer& bgzf,
                   std::unique_ptr<bam_index_builder>& index, call_status& status,
                   write_result& out) {
  scan_request smaller_batches = request;
  smaller_batches.reader_setup = [&request](bam_reader& reader) {
    if (request.reader_setup) request.reader_setup(reader);
    reader.pass_quantum = std::min(reader.pass_quantum, writer_quantum(scan_threads(request)));
  };
  bam_scan scan(smaller_batches, status);
  if (!scan.open()) return false;
  record_selection selection;
  if (!selection.build(options, scan.ref_names(), status)) return false;
  const std::string text = text_with_program_line(scan.reader().text(), options.program_version,
                                                  options.command_line);
  const std::string header = header_bytes(text, scan.ref_names(), scan.ref_lengths());
  const std::vector<stream_run> header_run{{{header.data(), 0, uint32_t(header.size())}}};
  if (!bgzf.add(header_run) || !bgzf.end_block()) return write_failed(options, bgzf.error(), status);
  if (options.index == output_index::bai) index.reset(new bam_index_builder(index_kind::bai, scan.ref_lengths()));
  if (options.index == output_index::csi) index.reset(new bam_index_builder(index_kind::csi, scan.ref_lengths()));

  const unsigned slots = scan.threads();
  std::vector<stream_run> runs(slots);
  std::vector<std::vector<index_entry>> entries[2];
  entries[0].resize(index ? slots : 0);
  entries[1].resize(index ? slots : 0);
  unsigned filling = 0;
  std::vector<std::string> scratch(slots);
  // The records' bytes start on a block of their own (after the header's).
  const uint64_t first_block = bgzf.blocks_begun();
  uint64_t records_bytes = 0;
  std::string index_failure;  // set by the write thread, read after it fails
  writer_wait waiting{bgzf};

  // The index entries of one batch, added on the write thread once its
  // blocks are written; `set` is cleared there for the batch after next.
  auto index_job = [&](std::vector<uint64_t> bases,
                       std::vector<std::vector<index_entry>>* set) -> write_thread::job {
    return [&index, &index_failure, first_block, bases = std::move(bases), set](std::string& error) {
      for (size_t s = 0; s < set->size(); ++s) {
        for (const index_entry& e : (*set)[s]) {
          const uint64_t at = bases[s] + e.offset;
          if (!index->add(e.ref, e.pos, e.end, e.unmapped,
                          bgzf_batch_writer::stream_position(first_block, at),
                          bgzf_batch_writer::stream_position(first_block, at + e.length))) {
            index_failure = "Cannot index the BAM file: " + index->error() +
                            "; use index = FALSE to write it without an index";
            error = index_failure;
            return false;
          }
        }
        (*set)[s].clear();
      }
      return true;
    };
  };
  // A failure of the write thread is an index failure or a write failure.
  auto writer_failed = [&] {
    bgzf.wait();
    if (index_failure.empty()) return write_failed(options, bgzf.error(), status);
    status.fail_on(options.destination, index_failure);
    return false;
  };
  auto write_batch = [&] {
    std::vector<uint64_t> bases(slots);
    for (unsigned s = 0; s < slots; ++s) {
      bases[s] = records_bytes;
      if (!runs[s].empty()) records_bytes += runs[s].back().offset + runs[s].back().length;
      out.records += runs[s].size();
    }
    write_thread::job after;
    if (index) after = index_job(std::move(bases), &entries[filling]);
    if (!bgzf.add(runs, std::move(after))) return writer_failed();
    for (stream_run& run : runs) run.clear();
    filling ^= 1;
    return true;
  };
  const record_filter& filter = scan.filter();
  const bool read = scan.run(
      "BAM decompression failed while writing the BAM file",
      [&](unsigned slot, bam_record& view) {
        const int64_t end = record_end(view);
        if (!selection.wanted(filter, view, end) &&
            !(mates && mates->is_wanted_mate(view, scratch[slot])))
          return;
        stream_run& run = runs[slot];
        const uint64_t offset = run.empty() ? 0 : run.back().offset + run.back().length;
        const uint32_t length = view.block_size + 4;
        run.push_back({view.record, offset, length});
        if (!index) return;
        const bam_core& core = *view.core;
        entries[filling][slot].push_back(
            {core.refID, core.pos, end, offset, length, bool(core.flag & flag_unmapped)});
      },
      write_batch);
  if (!read) return false;
  return bgzf.wait() || writer_failed();
}

bool write_index_file(const std::string& path, output_file& file, output_index kind,
                      const std::vector<uint8_t>& bytes, call_status& status) {
  const int fd = open_descriptor(file);
  if (fd < 0) {
    status.fail_on(path, "could not open '" + path + "' for writing");
    return false;
  }
  bool ok = true;
  std::string error;
  if (kind == output_index::csi) {
    bgzf_output bgzf;
    ok = bgzf.open(fd, 1, 6) && bgzf.write(reinterpret_cast<const char*>(bytes.data()),
                                           bytes.size()) &&
         bgzf.finish();
    error = bgzf.error();
  } else {
    ok = write_all(fd, bytes.data(), bytes.size(), error);
    if (::close(fd) != 0 && ok) {
      ok = false;
      error = std::string("cannot close: ") + std::strerror(errno);
    }
  }
  if (!ok) status.fail_on(path, "BAM writer: " + error + " while writing '" + path + "'");
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Where the call's time went: the passes over the input (the scan's
// threads reading and selecting, then packing and compressing the blocks,
// then the calling thread waiting for the write thread), and the index,
// the sync and the renames after them.
void say_profile(const bgzf_batch_writer& bgzf, double writing, double committing,
                 call_status& status) {
  char line[512];
  std::snprintf(line, sizeof line,
                "bam_write: %llu batches in %.2f s (compressing %.2f s, waiting for the "
                "write thread %.2f s, reading the rest), index and commit %.2f s",
                (unsigned long long)bgzf.batches(), writing, bgzf.compress_seconds(),
                bgzf.wait_seconds(), committing);
  status.log.add(log_level::profile, line);
}

}  // namespace

std::string text_with_program_line(const std::string& text, const std::string& version,
                                   const std::string& command_line) {
  std::string out = text.substr(0, text.find_last_not_of('\0') + 1);
  if (text.find_first_not_of('\0') == std::string::npos) out.clear();
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  std::vector<std::string> ids;
  std::string last_id;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.compare(0, 4, "@PG\t") == 0) {
      const size_t id = line.find("\tID:");
      if (id != std::string::npos) {
        const size_t stop = line.find('\t', id + 4);
        last_id = line.substr(id + 4, stop == std::string::npos ? std::string::npos : stop - id - 4);
        ids.push_back(last_id);
      }
    }
    at = end + 1;
  }
  std::string id = "Nivostra";
  for (int n = 1; std::find(ids.begin(), ids.end(), id) != ids.end(); ++n)
    id = "Nivostra." + std::to_string(n);
  out += "@PG\tID:" + id + "\tPN:Nivostra";
  if (!last_id.empty()) out += "\tPP:" + last_id;
  if (!version.empty()) out += "\tVN:" + version;
  if (!command_line.empty()) out += "\tCL:" + command_line;
  out += "\n";
  return out;
}

bool write_bam(const scan_request& request, const write_options& options, call_status& status,
               write_result& out) {
  out = write_result();
  const std::string& destination = options.destination;
  if (same_file(request.path, destination)) {
    status.fail_on(destination, "The destination '" + destination +
                                    "' is the input file; write to another path");
    return false;
  }
  output_file bam_file;
  output_file index_file;
  const std::string index_path = index_path_of(options);
  if (!open_target(bam_file, destination, options.overwrite, status)) return false;
  if (!index_path.empty() && !open_target(index_file, index_path, options.overwrite, status))
    return false;
  // Without leave to replace, an index of another file beside the new one
  // would stay and describe the wrong file.
  if (!options.overwrite && !bam_file.in_place()) {
    const std::vector<std::string> stale = existing_other_indexes(destination, index_path);
    if (!stale.empty()) {
      status.fail_on(destination, "index file '" + stale.front() +
                                      "' already exists; use overwrite = TRUE to replace it");
      return false;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  mate_keys mates;
  if (options.mates && !collect_mates(request, options, status, mates)) return false;
  if (stop_requested(request, status)) return false;

  bgzf_batch_writer bgzf;
  const int fd = open_descriptor(bam_file);
  if (fd < 0) {
    status.fail_on(destination, "could not open '" + destination + "' for writing");
    return false;
  }
  const unsigned threads = effective_threads(options.whole_file.n_threads);
  if (!bgzf.open(fd, threads, options.level)) {
    status.fail_on(destination, "BAM writer: " + bgzf.error() + " while writing '" +
                                    destination + "'");
    return false;
  }
  std::unique_ptr<bam_index_builder> index;
  const scan_request& writing = options.mates ? options.whole_file : request;
  if (!write_records(writing, options, options.mates ? &mates : nullptr, bgzf, index, status,
                     out))
    return false;
  if (!bgzf.finish()) {
    status.fail_on(destination, "BAM writer: " + bgzf.error() + " while writing '" +
                                    destination + "'");
    return false;
  }
  const double pass_seconds = seconds_since(started);
  std::vector<uint8_t> index_bytes;
  if (index) {
    index_bytes = index->bytes([&](uint64_t position) { return bgzf.virtual_offset(position); });
    if (!write_index_file(index_path, index_file, options.index, index_bytes, status))
      return false;
  }
  std::string error;
  bool bam_in_place = false;
  if (!commit_bam_and_index(bam_file, index ? &index_file : nullptr, error, bam_in_place)) {
    if (!bam_in_place) return commit_failed(bam_file, destination, status);
    status.fail_on(destination, error);
    return false;
  }
  out.index_path = index_path;
  if (request.profile) say_profile(bgzf, pass_seconds, seconds_since(started) - pass_seconds, status);
  return true;
}
