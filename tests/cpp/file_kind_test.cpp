// Files mistaken for BAM: each is refused at the open with a line that says
// what it seems to be, while BAM files, damaged ones included, go on to the
// BAM checks and keep their own messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/header/file_kind.h"

namespace {

// The whole of `text` as one plain gzip member (no BGZF extra field).
fixture::bytes plain_gzip(const fixture::bytes& text) {
  // compressBound gives the worst case for the shorter zlib wrapping, and the 64 bytes on top
  // leave room for the longer gzip header and trailer. With that much space one deflate call can
  // finish the stream.
  std::vector<unsigned char> out(compressBound(uLong(text.size())) + 64);
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  // That header carries no extra field, which is how the sniffing tells it from BGZF.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  // Only the first total_out bytes were written; the rest of the oversized buffer is left out.
  fixture::bytes b(reinterpret_cast<char*>(out.data()), z.total_out);
  deflateEnd(&z);
  return b;
}

fixture::bytes bgzipped(const fixture::bytes& text) {
  // The closing end-of-file block makes the container complete, so what a case gets depends on the
  // text inside and not on a missing end.
  return fixture::join(fixture::bgzf_blocks(text, 65280)) + fixture::eof_block();
}

// A BGZF block whose extra field holds another subfield before BC.
fixture::bytes block_with_leading_subfield(const fixture::bytes& payload) {
  fixture::bytes b = fixture::bgzf_block(payload);
  fixture::bytes extra = {'X', 'Y', 2, 0, 'a', 'b'};
  // Byte 10 is the low byte of XLEN, the length of the extra field. The BC subfield takes 6 bytes
  // and the added one 6 more (two of id, two of length, two of data), so it becomes 12 and the
  // high byte stays 0.
  b[10] = char(6 + extra.size());
  b.insert(16, extra);
  return b;
}

// The read must stay named r1 and come straight after the header: the headerless case below finds
// "\nr1" and cuts one byte past the line break, leaving text that starts with the read.
const std::string sam_text =
    "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:1000\n"
    "r1\t0\tchr1\t10\t60\t5M\t*\t0\t0\tACGTA\tIIIII\n";
const std::string needed = "a BAM file is needed";

// Uncompressed BAM data with one reference and one default record. Callers wrap it in BGZF blocks
// themselves, with or without the end-of-file block.
fixture::bytes bam_stream() {
  fixture::bytes s = fixture::header({{"chr1", 1000}});
  fixture::record r;
  s += fixture::encode(r);
  return s;
}

TEST(FileKind, FilesThatAreNotBamAreNamedAtTheOpen) {
  struct case_t {
    std::string name;
    fixture::bytes content;
    std::vector<std::string> says;  // every piece must be in the line
  } cases[] = {
      {"empty", "", {"The file is empty; " + needed}},
      {"fastq", "@read1\nACGT\n+\nIIII\n", {"FASTQ text", "samtools import"}},
      {"fasta", ">chr1\nACGTACGTACGTACGTACGT\n", {"FASTA text"}},
      {"vcf_bgzf", bgzipped("##fileformat=VCFv4.2\n#CHROM\tPOS\n"), {"BGZF-compressed VCF text"}},
      {"bed_bgzf", bgzipped("chr1\t10\t20\tfeature\n"), {"BGZF-compressed text (such as BED)"}},
      {"bed", "chr1\t10\t20\tfeature\nchr1\t30\t40\tother\n", {"The file is text (such as BED)"}},
      {"binary_gzip",
       plain_gzip(fixture::bytes("\x01\x02\x03\x00\xff", 5)),
       {"gzip-compressed (not BGZF) and does not hold BAM data"}},
      {"bai", fixture::bytes("BAI\1", 4) + fixture::bytes(40, '\0'), {"a BAM index (.bai)"}},
      {"csi",
       bgzipped(fixture::bytes("CSI\1", 4) + fixture::bytes(40, '\0')),
       {"a CSI index (.csi)"}},
      {"tbi",
       bgzipped(fixture::bytes("TBI\1", 4) + fixture::bytes(40, '\0')),
       {"a tabix index (.tbi)"}},
      {"binary", fixture::bytes(64, '\x07'), {"does not start with a BGZF block"}},
  };
  for (const case_t& c : cases) {
    // A new reader for each case keeps the log to the messages of that one open, which the line
    // count below depends on.
    bam_reader reader;
    EXPECT_EQ(reader.open(fixture::write_temp(c.content, "kind_" + c.name), 2), -1) << c.name;
    const std::string said = reader.log().text();
    for (const std::string& piece : c.says)
      EXPECT_NE(said.find(piece), std::string::npos) << c.name << ": " << said;
    // Exactly one line break means the refusal is the only message: the BAM checks that would
    // follow add nothing of their own.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
    EXPECT_FALSE(reader.has_header()) << c.name;
  }
}

// CRAM and SAM are not refused: htslib decodes them. Everything else
// stays with the BAM reader.
TEST(FileKind, CramAndSamGoToHtslib) {
  // Only the magic and two version bytes are real and the rest is filler, so this content can test
  // the routing but could not be decoded.
  const fixture::bytes cram = fixture::bytes("CRAM\x03\x01", 6) + fixture::bytes(40, '\0');
  struct case_t {
    std::string name;
    fixture::bytes content;
    bool decoded;
  } cases[] = {
      {"sam", sam_text, true},
      {"sam_no_header", sam_text.substr(sam_text.find("\nr1") + 1), true},
      {"sam_gzip", plain_gzip(sam_text), true},
      {"sam_bgzf", bgzipped(sam_text), true},
      {"cram", cram, true},
      {"bam", fixture::join(fixture::bgzf_blocks(bam_stream(), 65280)) + fixture::eof_block(),
       false},
      {"fastq", "@read1\nACGT\n+\nIIII\n", false},
      {"bai", fixture::bytes("BAI\1", 4) + fixture::bytes(40, '\0'), false},
      {"empty", "", false},
  };
  for (const case_t& c : cases) {
    const std::string path = fixture::write_temp(c.content, "route_" + c.name);
    const file_sniff sniff = sniff_path(path);
    EXPECT_EQ(decoded_by_htslib(sniff), c.decoded) << c.name;
    // Checked for the decoded kinds alone, because the others include both a good BAM file and
    // files that do get a refusal. A message here would mean that one sniff both routes a file to
    // htslib and refuses it.
    if (c.decoded) EXPECT_EQ(not_bam_message(sniff), "") << c.name;
  }
  // The decision comes from the content, so a path that cannot be read is not routed by its .cram
  // ending.
  EXPECT_FALSE(decoded_by_htslib(sniff_path("/nonexistent/file.cram")));
}

TEST(FileKind, BamFilesGoOnToTheBamChecks) {
  const std::string eof_message =
      "Error opening BAM - EOF bit corrupt. Perhaps this file is truncated?\n";
  const fixture::bytes stream = bam_stream();
  // The blocks are kept without the end-of-file block, so that each case can add it, leave it out
  // or cut into the data.
  const fixture::bytes blocks = fixture::join(fixture::bgzf_blocks(stream, 65280));
  // The 10-byte case keeps just the fixed part of the gzip header and stops before XLEN. A BGZF
  // block can no longer be recognised there, and still the file has to reach the BAM checks and
  // get their truncation message.
  struct case_t {
    std::string name;
    fixture::bytes content;
    int result;
    std::string message;
  } cases[] = {
      {"bam", blocks + fixture::eof_block(), 0, ""},
      {"missing_eof", blocks, -1, eof_message},
      {"cut_to_10_bytes", blocks.substr(0, 10), -1, eof_message},
      {"bgzf_unknown_content", bgzipped(fixture::bytes("\x01\x02\x00\x07", 4)), -1,
       "Invalid BAM magic string\n"},
  };
  for (const case_t& c : cases) {
    bam_reader reader;
    EXPECT_EQ(reader.open(fixture::write_temp(c.content, "kind_" + c.name), 2), c.result)
        << c.name;
    // The whole log is compared, not a piece of it, so an extra line from the file kind check
    // would fail the case.
    EXPECT_EQ(reader.log().text(), c.message) << c.name;
  }
}

TEST(FileKind, PathsThatAreNotRegularFilesAreRefusedUnopened) {
  // mkfifo fails on a path that exists, so the process id in the name keeps test runs at the same
  // time from colliding.
  const std::string fifo = std::string(P_tmpdir) + "/nivostra_kind_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct case_t {
    std::string path;
    std::string says;
  } cases[] = {
      {fifo, "The path is a FIFO (named pipe), not a regular file; " + needed},
      {"/dev/null", "The path is a character device, not a regular file"},
      {P_tmpdir, "The path is a directory, not a regular file"},
  };
  for (const case_t& c : cases) {
    bam_reader reader;
    // A FIFO without a writer would block an open for ever: this returns.
    EXPECT_EQ(reader.open(c.path, 1), -1) << c.path;
    // A reverse search from position 0 can match only at the very start, so this asks whether the
    // log begins with the text; otherwise it gives npos.
    EXPECT_EQ(reader.log().text().rfind(c.says, 0), 0u) << c.path << ": " << reader.log().text();
  }
  unlink(fifo.c_str());
  // A path with nothing behind it gets no message here, as there is no file type to name.
  EXPECT_EQ(not_regular_file_message("/nonexistent/file.bam"), "");
}

TEST(FileKind, BgzfHeaderIsFoundAmongTheExtraSubfields) {
  const fixture::bytes usual = fixture::bgzf_block("x");
  const fixture::bytes leading = block_with_leading_subfield("x");
  const fixture::bytes plain = plain_gzip("x");
  auto bytes_of = [](const fixture::bytes& b) {
    return reinterpret_cast<const unsigned char*>(b.data());
  };
  EXPECT_TRUE(starts_with_bgzf_header(bytes_of(usual), usual.size()));
  EXPECT_TRUE(starts_with_bgzf_header(bytes_of(leading), leading.size()));
  EXPECT_FALSE(starts_with_bgzf_header(bytes_of(plain), plain.size()));
  // An XLEN that claims more than there is never reads past the bytes given.
  fixture::bytes cut = usual.substr(0, 13);
  // The 13 bytes are the ten fixed ones, two of XLEN and one of the extra field. With the low byte
  // of XLEN at 255 the header claims 255 extra bytes where one is present.
  cut[10] = char(0xff);
  EXPECT_FALSE(starts_with_bgzf_header(bytes_of(cut), cut.size()));
}

}  // namespace

// For the decoded kinds, "BAM" becomes the kind and "decompression" becomes "decoding", while the
// end of the sentence, which names the task, is kept.
TEST(FileKind, FailuresOfDecodedFilesSpeakOfTheirKind) {
  struct message_case {
    const char* fixed;
    const char* kind;
    const char* expected;
  };
  const std::vector<message_case> cases = {
      {"Failed to open BAM file", "CRAM", "Failed to open CRAM file"},
      {"Failed to open BAM file", "SAM", "Failed to open SAM file"},
      {"BAM decompression failed while reading alignments", "CRAM",
       "CRAM decoding failed while reading alignments"},
      {"BAM decompression failed while counting alignments", "SAM",
       "SAM decoding failed while counting alignments"},
      {"Failed to read BAM header", "CRAM", "Failed to read CRAM header"},
      // BAM files keep their fixed messages, and other messages stay.
      {"BAM decompression failed while computing coverage", "BAM",
       "BAM decompression failed while computing coverage"},
      {"Out of memory while reading alignments", "CRAM",
       "Out of memory while reading alignments"},
  };
  for (const message_case& c : cases)
    EXPECT_EQ(message_for_file_kind(c.fixed, c.kind), c.expected) << c.fixed << " / " << c.kind;
  file_sniff sniff;
  sniff.kind = file_kind::cram;
  EXPECT_EQ(file_kind_name(sniff), "CRAM");
  sniff.kind = file_kind::sam_text;
  // The wrapping does not show in the name: SAM text inside BGZF is still called SAM. The same
  // object goes on to the next check with this wrapping set.
  sniff.wrapping = file_wrapping::bgzf;
  EXPECT_EQ(file_kind_name(sniff), "SAM");
  sniff.kind = file_kind::maybe_bam;
  EXPECT_EQ(file_kind_name(sniff), "BAM");
}
